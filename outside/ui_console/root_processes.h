#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "ui_console/system_paths.h"
#include "ui_console/tunnel_mode.h"

namespace tvx::ui {

// The processes that serve a system root, found from their lock files: the app holds
// R/var/run/com.tarvenix.mac.lock and the helper daemon SOCKET.lock, each for its whole life,
// with its process id written inside.
class RootProcesses {
 public:
  struct App {
    pid_t pid = 0;
    std::filesystem::path bundle;  // empty when the executable's path cannot be read
    TunnelMode mode = TunnelMode::unknown;
  };

  explicit RootProcesses(SystemPaths paths) : paths_(std::move(paths)) {}

  // The process that holds `lockFile` open: the one whose id the file names, when that
  // process has the file open. nullopt when none does.
  static std::optional<pid_t> holder(const std::filesystem::path& lockFile);

  // The bundle's mode: packet-tunnel when it has Contents/PlugIns/PacketTunnel.appex.
  static TunnelMode modeOfBundle(const std::filesystem::path& bundle);

  std::optional<App> app() const;
  std::optional<pid_t> helperDaemon() const { return holder(paths_.helperLock()); }

  // "pid 4242, helper mode, bundle /x/Tarvenix.app"
  static std::string describe(const App& app);

 private:
  SystemPaths paths_;
};

}  // namespace tvx::ui
