/*
 * Formats each entry before taking the lock, which then covers only the append to the file.
 */
#include "helper_daemon/daemon_log.h"

#include <chrono>
#include <string>

#include "helper_daemon/utc_time.h"

namespace tvx::daemon {

DaemonLog DaemonLog::open(const std::filesystem::path& path, std::uint64_t rotateAt) {
  return DaemonLog(RotatingFile::open(path, rotateAt));
}

void DaemonLog::write(std::string_view message) {
  std::string line = utcText(std::chrono::system_clock::now(), UtcPrecision::seconds) + ' ';
  // Line breaks become spaces, so "a\nb" is logged as "a b" and stays one entry.
  for (char c : message) line += (c == '\n' || c == '\r') ? ' ' : c;
  line += '\n';
  std::lock_guard lock(mutex_);
  file_.append(line);
}

}  // namespace tvx::daemon
