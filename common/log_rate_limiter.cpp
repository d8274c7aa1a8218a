/*
 * admit() first closes an expired window through closedCount(), then opens or fills the current
 * one, so counts of two windows never mix.
 */
#include "common/log_rate_limiter.h"

namespace tvx::common {

LogRateLimiter::LogRateLimiter(Clock::duration window, std::uint32_t burst)
    : window_(window), burst_(burst) {}

LogRateLimiter::Decision LogRateLimiter::admit(Clock::time_point now) {
  Decision decision;
  decision.closedWindowCount = closedCount(now);
  if (!opened_) {
    opened_ = now;
    admitted_ = 0;
  }
  if (admitted_ < burst_) {
    ++admitted_;
    decision.ownLine = true;
  } else {
    ++counted_;
  }
  return decision;
}

std::uint64_t LogRateLimiter::closedCount(Clock::time_point now) {
  // A 10 s window opened at 0 s has closed at exactly 10 s.
  if (!opened_ || now < *opened_ + window_) return 0;
  opened_.reset();
  return remainingCount();
}

std::uint64_t LogRateLimiter::remainingCount() {
  std::uint64_t count = counted_;
  // Leaves admitted_ alone: an open window's burst is not renewed.
  counted_ = 0;
  return count;
}

std::optional<LogRateLimiter::Clock::time_point> LogRateLimiter::windowEnd() const {
  if (!opened_) return std::nullopt;
  return *opened_ + window_;
}

}  // namespace tvx::common
