#include "helper_daemon/utc_time.h"

#include <cstdio>
#include <ctime>

namespace tvx::daemon {

std::string utcText(std::chrono::system_clock::time_point time, UtcPrecision precision) {
  using namespace std::chrono;
  const milliseconds sinceEpoch = duration_cast<milliseconds>(time.time_since_epoch());
  // Whole seconds rounded down, so that a time before the epoch keeps a fraction of 0 to 999.
  const seconds whole = floor<seconds>(sinceEpoch);
  const std::time_t wholeSeconds = static_cast<std::time_t>(whole.count());
  std::tm utc{};
  ::gmtime_r(&wholeSeconds, &utc);
  char text[40];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  if (precision == UtcPrecision::milliseconds) {
    std::snprintf(text + n, sizeof text - n, ".%03dZ",
                  static_cast<int>((sinceEpoch - whole).count()));
  } else {
    std::snprintf(text + n, sizeof text - n, "Z");
  }
  return text;
}

}  // namespace tvx::daemon
