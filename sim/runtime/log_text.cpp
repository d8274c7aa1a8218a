#include "runtime/log_text.h"

#include <cstdio>
#include <ctime>

namespace tvx::sim {
namespace {

// `time` broken down by `breakDown` (gmtime_r or localtime_r) and written as `format`, then
// ".mmm" and `suffix`. A time before 1970 counts back from the whole second before it.
std::string timeText(std::chrono::system_clock::time_point time,
                     std::tm* (*breakDown)(const std::time_t*, std::tm*), const char* format,
                     const char* suffix) {
  auto milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
  int fraction = static_cast<int>(milliseconds % 1000);
  if (fraction < 0) {
    fraction += 1000;
    --seconds;
  }
  std::tm parts{};
  breakDown(&seconds, &parts);
  char text[40];
  std::size_t n = std::strftime(text, sizeof text, format, &parts);
  std::snprintf(text + n, sizeof text - n, ".%03d%s", fraction, suffix);
  return text;
}

}  // namespace

std::string utcTimeText(std::chrono::system_clock::time_point time) {
  return timeText(time, ::gmtime_r, "%Y-%m-%dT%H:%M:%S", "Z");
}

std::string localTimeText(std::chrono::system_clock::time_point time) {
  return timeText(time, ::localtime_r, "%Y-%m-%d %H:%M:%S", "");
}

void appendOnOneLine(std::string& line, std::string_view text) {
  for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
}

}  // namespace tvx::sim
