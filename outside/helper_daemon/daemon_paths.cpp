/*
 * Works out the daemon's file paths from the text of a socket path and an optional system root;
 * nothing is created or looked for on disk.
 */
#include "helper_daemon/daemon_paths.h"

#include "common/system_root_layout.h"

namespace tvx::daemon {

namespace {

constexpr const char* kLabel = "com.tarvenix.mac.helper";

}  // namespace

DaemonPaths DaemonPaths::derive(const std::filesystem::path& socket,
                                const std::optional<std::filesystem::path>& systemRoot) {
  DaemonPaths paths;
  std::error_code ignored;
  paths.socket = socket;
  paths.lock = socket.string() + ".lock";
  std::optional<std::filesystem::path> root;
  if (systemRoot) root = std::filesystem::absolute(*systemRoot, ignored);
  std::filesystem::path folder = std::filesystem::absolute(socket, ignored).parent_path();
  // A given root wins over this match. Example: /srv/r/var/run/a.sock lies in /srv/r/var/run, so
  // the root becomes /srv/r; /var/run/a.sock gives the root /.
  if (!root && folder.filename() == "run" && folder.parent_path().filename() == "var") {
    root = folder.parent_path().parent_path();
  }
  std::string label(kLabel);
  if (root) {
    common::SystemRootLayout layout(*root);
    paths.log = layout.helperLog();
    paths.journal = layout.helperJournal();
    paths.jobDescription = layout.helperJobDescription();
    paths.staging = layout.helperStaging();
  } else {
    // The label is a prefix here, so the socket's folder may hold other files too.
    paths.log = folder / (label + ".log");
    paths.journal = folder / (label + ".jsonl");
    paths.staging = folder / (label + ".staging");
  }
  return paths;
}

}  // namespace tvx::daemon
