#include "daemon_log.h"

#include <ctime>
#include <string>

namespace tvx::daemon {

DaemonLog DaemonLog::open(const std::filesystem::path& path, std::uint64_t rotateAt) {
  return DaemonLog(RotatingFile::open(path, rotateAt));
}

void DaemonLog::write(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ ", &utc);
  std::string line(stamp, n);
  for (char c : message) line += (c == '\n' || c == '\r') ? ' ' : c;
  line += '\n';
  std::lock_guard lock(mutex_);
  file_.append(line);
}

}  // namespace tvx::daemon
