#include "runtime/log_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

namespace tvx::sim {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

TEST(LogText, UtcTimesHaveMilliseconds) {
  const std::pair<system_clock::time_point, const char*> cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
      {system_clock::time_point{milliseconds(1796213045123)}, "2026-12-02T12:04:05.123Z"},
      {system_clock::time_point{milliseconds(-1)}, "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& [time, text] : cases) EXPECT_EQ(utcTimeText(time), text);
}

TEST(LogText, LocalTimesFollowTheTimeZone) {
  const char* saved = std::getenv("TZ");
  std::optional<std::string> previous = saved != nullptr ? std::optional(saved) : std::nullopt;
  struct Case {
    const char* zone;
    system_clock::time_point time;
    const char* text;
  };
  const Case cases[] = {
      {"UTC0", system_clock::time_point{milliseconds(1796213045123)}, "2026-12-02 12:04:05.123"},
      {"<+0130>-1:30", system_clock::time_point{milliseconds(1796213045123)},
       "2026-12-02 13:34:05.123"},
      {"UTC0", system_clock::time_point{milliseconds(-1)}, "1969-12-31 23:59:59.999"},
  };
  for (const auto& c : cases) {
    ::setenv("TZ", c.zone, 1);
    ::tzset();
    EXPECT_EQ(localTimeText(c.time), c.text) << c.zone;
  }
  previous ? ::setenv("TZ", previous->c_str(), 1) : ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace tvx::sim
