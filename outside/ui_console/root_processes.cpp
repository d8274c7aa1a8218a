/*
 * Finds the live processes of a system root from their lock files. A process id read from a file
 * may be stale or reused, so holder() accepts it only if that process has the same file open, as
 * seen in /proc. app() then derives the bundle and its mode from the executable's path.
 */
#include "ui_console/root_processes.h"

#include <fstream>

namespace tvx::ui {

std::optional<pid_t> RootProcesses::holder(const std::filesystem::path& lockFile) {
  long pid = 0;
  {
    std::ifstream in(lockFile);
    // A missing or empty file, text that is not a number, and an id of zero or less all end here.
    if (!(in >> pid) || pid <= 0) return std::nullopt;
  }
  std::error_code error;
  // The links in /proc hold resolved paths, so the lock's path must be resolved too or the
  // comparison would miss.
  auto wanted = std::filesystem::weakly_canonical(lockFile, error);
  if (error) return std::nullopt;
  std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
    // Kept apart from the loop's error, so a descriptor closed during the scan is just skipped.
    std::error_code ignored;
    auto target = std::filesystem::read_symlink(entry.path(), ignored);
    if (!ignored && target == wanted) return static_cast<pid_t>(pid);
  }
  return std::nullopt;
}

TunnelMode RootProcesses::modeOfBundle(const std::filesystem::path& bundle) {
  std::error_code error;
  if (!std::filesystem::is_directory(bundle / "Contents", error)) return TunnelMode::unknown;
  return std::filesystem::exists(bundle / "Contents/PlugIns/PacketTunnel.appex", error)
             ? TunnelMode::packetTunnel
             : TunnelMode::helper;
}

std::optional<RootProcesses::App> RootProcesses::app() const {
  auto pid = holder(paths_.appLock());
  if (!pid) return std::nullopt;
  App app;
  app.pid = *pid;
  std::error_code error;
  auto executable = std::filesystem::read_symlink("/proc/" + std::to_string(*pid) + "/exe", error);
  if (!error) {
    // .../NAME.app/Contents/MacOS/Tarvenix
    auto bundle = executable.parent_path().parent_path().parent_path();
    // Only this layout counts: /x/Tarvenix.app/Contents/MacOS/Tarvenix gives /x/Tarvenix.app,
    // while any other path leaves the bundle empty and the mode unknown.
    if (executable.parent_path().filename() == "MacOS" &&
        executable.parent_path().parent_path().filename() == "Contents") {
      app.bundle = bundle;
      app.mode = modeOfBundle(bundle);
    }
  }
  return app;
}

std::string RootProcesses::describe(const App& app) {
  std::string text = "pid " + std::to_string(app.pid);
  if (app.mode != TunnelMode::unknown) text += std::string(", ") + modeName(app.mode) + " mode";
  if (!app.bundle.empty()) text += ", bundle " + app.bundle.string();
  return text;
}

}  // namespace tvx::ui
