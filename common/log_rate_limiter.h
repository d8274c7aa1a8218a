#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace tvx::common {

// Decides which events of a kind get a log line of their own, so that a flood costs a bounded
// number of lines: within a window of `window` that opens at the first event after the last
// window closed, the first `burst` events get their own line and the rest are only counted.
// The count is given back once, as the number a summary line reports, when the window has
// closed (the next event, a timer, or the end). Pure; one thread; time is passed in.
class LogRateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  struct Decision {
    // Events of a closed window not reported yet: write their summary line before this event's.
    std::uint64_t closedWindowCount = 0;
    // Whether this event gets a line of its own; otherwise it is counted.
    bool ownLine = false;
  };

  LogRateLimiter(Clock::duration window, std::uint32_t burst);

  Decision admit(Clock::time_point now);

  // The events counted in a window that has closed by `now`, and not yet reported; 0 while the
  // window is still open. Reports each count once.
  std::uint64_t closedCount(Clock::time_point now);

  // Every event counted and not yet reported, open window or not (when the owner ends).
  std::uint64_t remainingCount();

  // When the open window closes; none when no window is open.
  std::optional<Clock::time_point> windowEnd() const;

 private:
  const Clock::duration window_;
  const std::uint32_t burst_;
  std::optional<Clock::time_point> opened_;
  std::uint32_t admitted_ = 0;
  std::uint64_t counted_ = 0;
};

}  // namespace tvx::common
