#include "daemon_log.h"

#include <fcntl.h>

#include <ctime>
#include <string>

namespace tvx::daemon {

DaemonLog DaemonLog::open(const std::filesystem::path& path) {
  return DaemonLog(
      UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644)));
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
  if (!fd_.valid()) return;
  [[maybe_unused]] ssize_t written = ::write(fd_.get(), line.data(), line.size());
}

}  // namespace tvx::daemon
