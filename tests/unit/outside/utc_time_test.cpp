// The time stamps of the daemon's log (to the second) and its journal (to the millisecond).

#include "helper_daemon/utc_time.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tvx::daemon {
namespace {

// Each instant is formatted at both precisions, so one table shows that the two texts agree on the
// second.
TEST(UtcTimeTest, TimesAreUtcToTheSecondOrTheMillisecondCutOffNeverRoundedUp) {
  using namespace std::chrono;
  struct Case {
    system_clock::time_point time;
    const char* seconds;
    const char* milliseconds;
  };
  // 59.999 s plus 900 µs would become the next minute if either text were rounded. The last case
  // has a negative count: cutting toward zero would give 1970-01-01T00:00:00, so the time must be
  // floored, to 23:59:59 with 999 ms left over.
  const Case cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z"},
      {system_clock::time_point{milliseconds(1797249600123)}, "2026-12-14T12:00:00Z",
       "2026-12-14T12:00:00.123Z"},
      {system_clock::time_point{milliseconds(1797249659999) + microseconds(900)},
       "2026-12-14T12:00:59Z", "2026-12-14T12:00:59.999Z"},
      {system_clock::time_point{milliseconds(-1)}, "1969-12-31T23:59:59Z",
       "1969-12-31T23:59:59.999Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.milliseconds);
    EXPECT_EQ(utcText(c.time, UtcPrecision::seconds), c.seconds);
    EXPECT_EQ(utcText(c.time, UtcPrecision::milliseconds), c.milliseconds);
  }
}

}  // namespace
}  // namespace tvx::daemon
