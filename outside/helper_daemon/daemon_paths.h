#pragma once

#include <filesystem>
#include <optional>

namespace tvx::daemon {

// Where the daemon keeps its files. With a system root R (given, or found from a socket at
// R/var/run/NAME): R/var/log/com.tarvenix.mac.helper.log and .jsonl, the job description
// R/Library/LaunchDaemons/com.tarvenix.mac.helper.plist, and the private staging folder
// R/var/db/com.tarvenix.mac.helper (in a folder of root's that nobody else can write to, unlike
// a temporary folder). Without one: log and journal beside the socket, no job description, the
// staging folder beside the socket. Paths other than the socket's and its lock's are absolute.
struct DaemonPaths {
  std::filesystem::path socket;
  std::filesystem::path lock;  // SOCKET.lock
  std::filesystem::path log;
  std::filesystem::path journal;
  std::optional<std::filesystem::path> jobDescription;
  std::filesystem::path staging;  // the StagingArea's parent

  static DaemonPaths derive(const std::filesystem::path& socket,
                            const std::optional<std::filesystem::path>& systemRoot);
};

}  // namespace tvx::daemon
