#include "runtime/diagnostic.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "runtime/write_all.h"

namespace tvx::sim {

std::string diagnosticLine(std::string_view message) {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  int millis = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char time[40];
  std::size_t n = std::strftime(time, sizeof time, "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(time + n, sizeof time - n, ".%03d", millis);
  std::string line = time;
  line += ' ';
  line += program_invocation_short_name;
  line += '[' + std::to_string(::getpid()) + ':' + std::to_string(::gettid()) + "] ";
  for (char c : message) line += (c == '\n' || c == '\r') ? ' ' : c;
  return line;
}

void diagnostic(std::string_view message) {
  std::string line = diagnosticLine(message) + '\n';
  writeAll(STDERR_FILENO, line.data(), line.size());
}

}  // namespace tvx::sim
