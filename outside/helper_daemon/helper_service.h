#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core_library.h"
#include "daemon_log.h"
#include "job_description.h"
#include "journal.h"
#include "request.h"
#include "update_installer.h"

namespace tvx::daemon {

// Who sent a request, as the kernel reported when the peer connected.
struct Peer {
  uid_t uid = 0;
  pid_t pid = 0;
  std::uint64_t connection = 0;  // a number of the daemon's own, for its log
};

// The helper daemon's operations. It trusts nothing it is sent: a core library is used only
// when the request's path is the one recorded in the trusted job description and the file
// passes CoreLibrary's checks (otherwise access:completion: answers ok false with a code, and
// the other operations only reply); an update runs only for the caller's own process id.
// Requests of an unknown operation or with wrong arguments are dropped with a line in the log.
// The tunnel it runs is simulated: a switch, in memory only.
class HelperService {
 public:
  // Values of a reply, in order; the server frames them with the request's id.
  using Reply = std::function<void(ValueList values)>;
  // Runs a task that may block (an installer) away from the serving thread.
  using Background = std::function<void(std::function<void()> task)>;

  struct Settings {
    std::string version;
    std::string build;
    std::optional<std::filesystem::path> jobDescription;  // none: no installation recorded
    uid_t daemonUser = 0;
  };

  static constexpr std::string_view kNotCallersProcess =
      "The process identifier is not the caller's own.";

  HelperService(Settings settings, DaemonLog& log, Journal& journal, UpdateInstaller& installer,
                Background background, std::function<void()> onExit);

  // Whether a peer of `uid` may talk to the daemon: root, the daemon's own user, or the user
  // recorded at installation.
  bool allowsPeer(uid_t uid);

  // Handles one request from `peer`. `reply` runs at most once, possibly later on another
  // thread; never for exitHelper or a dropped request. Serving thread only.
  void handle(const Request& request, const Peer& peer, const Reply& reply);

 private:
  // The core library's entries when `path` may be used; otherwise the refusal.
  Result<CoreEntries, LibraryRefusal> library(const std::string& path);

  const Settings settings_;
  DaemonLog& log_;
  Journal& journal_;
  UpdateInstaller& installer_;
  Background background_;
  std::function<void()> onExit_;
  CoreLibrary core_;

  bool tunnelOn_ = false;
};

}  // namespace tvx::daemon
