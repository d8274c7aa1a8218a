// How many lines a flood of refused connections costs a log (the daemon's, the app socket's).

#include "common/log_rate_limiter.h"

#include <gtest/gtest.h>

#include <vector>

namespace tvx::common {
namespace {

using Clock = LogRateLimiter::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(LogRateLimiterTest, EachWindowGivesItsBurstOwnLinesAndReportsTheRestOnceWhenItCloses) {
  const Clock::time_point t0{};
  LogRateLimiter limiter(seconds(10), 3);
  struct Event {
    Clock::duration at;
    bool ownLine;
    std::uint64_t closedWindowCount;
  };
  // The burst is 3, so the events at 3 ms and 9999 ms are only counted, and the event at 10 s
  // reports those 2 as it opens the next window. That window takes 10, 11 and 12 s as own lines
  // and counts 13 s, which the event at 30 s reports as 1.
  const Event events[] = {
      {milliseconds(0), true, 0},  {milliseconds(1), true, 0},     {milliseconds(2), true, 0},
      {milliseconds(3), false, 0}, {milliseconds(9999), false, 0},  // still the first window
      {seconds(10), true, 2},  // a new window: the old one's count first
      {seconds(11), true, 0},      {seconds(12), true, 0},         {seconds(13), false, 0},
      {seconds(30), true, 1},
  };
  for (const Event& e : events) {
    SCOPED_TRACE(std::chrono::duration_cast<milliseconds>(e.at).count());
    LogRateLimiter::Decision decision = limiter.admit(t0 + e.at);
    EXPECT_EQ(decision.ownLine, e.ownLine);
    EXPECT_EQ(decision.closedWindowCount, e.closedWindowCount);
  }
}

TEST(LogRateLimiterTest, ATimerAtTheWindowsEndOrTheEndOfTheDaemonReportsWhatIsCounted) {
  const Clock::time_point t0{};
  LogRateLimiter limiter(seconds(10), 1);
  EXPECT_FALSE(limiter.windowEnd().has_value());
  // With a burst of 1, the first event gets its line and the other 999 are counted. The window's
  // end is measured from that first event, not from the latest.
  for (int i = 0; i < 1000; ++i) limiter.admit(t0 + milliseconds(i));
  ASSERT_EQ(limiter.windowEnd(), t0 + seconds(10));
  EXPECT_EQ(limiter.closedCount(t0 + milliseconds(9999)), 0u) << "the window is still open";
  EXPECT_EQ(limiter.closedCount(t0 + seconds(10)), 999u);
  EXPECT_EQ(limiter.closedCount(t0 + seconds(11)), 0u) << "reported once";
  EXPECT_FALSE(limiter.windowEnd().has_value());

  for (int i = 0; i < 5; ++i) limiter.admit(t0 + seconds(20));
  // Taking the remaining count clears it but leaves the window open, so the burst stays used up:
  // of five events, one had its line and four were counted.
  EXPECT_EQ(limiter.remainingCount(), 4u);
  EXPECT_EQ(limiter.remainingCount(), 0u);
  EXPECT_FALSE(limiter.admit(t0 + seconds(21)).ownLine) << "the window is still open";
}

}  // namespace
}  // namespace tvx::common
