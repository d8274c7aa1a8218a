#include "log/file_system_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace tvx::sim {
namespace {

std::string timestamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(millis.count()));
  return text;
}

}  // namespace

FileSystemLog::FileSystemLog(std::filesystem::path file, std::string process)
    : file_(std::move(file)), process_(std::move(process)) {}

void FileSystemLog::write(std::string_view entry) {
  std::string line = timestamp() + " " + process_ + "[" + std::to_string(::getpid()) + "]: ";
  for (char c : entry) line += (c == '\n' || c == '\r') ? ' ' : c;
  line += '\n';

  std::lock_guard lock(mutex_);
  std::error_code ignored;
  std::filesystem::create_directories(file_.parent_path(), ignored);
  int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "system log: cannot open %s: %s\n", file_.c_str(), std::strerror(errno));
    return;
  }
  // One write call per line, so that lines of several writers never interleave.
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "system log: cannot write %s: %s\n", file_.c_str(),
                   std::strerror(errno));
      break;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  ::close(fd);
}

}  // namespace tvx::sim
