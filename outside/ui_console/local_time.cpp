/*
 * Formats a clock reading in the local time zone; the timestamp takes its seconds and its
 * milliseconds from one reading of the clock.
 */
#include "ui_console/local_time.h"

#include <cstdio>
#include <ctime>

namespace tvx::ui {

std::string localTime(std::chrono::system_clock::time_point at, const char* format) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[64];
  // strftime returns 0 when the text and its final null do not fit, so the result is then empty.
  std::size_t n = std::strftime(text, sizeof text, format, &local);
  return std::string(text, n);
}

std::string localTimestamp() {
  auto now = std::chrono::system_clock::now();
  int millis = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03d", millis);
  return localTime(now, "%Y-%m-%d %H:%M:%S") + fraction;
}

}  // namespace tvx::ui
