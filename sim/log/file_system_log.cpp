#include "log/file_system_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "runtime/append_line.h"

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
  appendLine(file_, line, "system log");
}

}  // namespace tvx::sim
