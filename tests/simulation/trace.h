#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <string_view>

namespace tvx::simulation {

// Virtual time: integer nanoseconds since the run began.
using Nanos = std::int64_t;
inline constexpr Nanos kMillisecond = 1'000'000;
inline constexpr Nanos kSecond = 1'000'000'000;

// The text of a run: one line per step (virtual time, queue, what ran, what it did). Every line
// goes into a running hash (FNV-1a, 64 bits), so that two runs of a seed can be compared without
// keeping their text; the last lines are kept for a failure's report; with an output the lines
// are printed as they come. A line never holds a token or uid of the workload (they are written
// as <secret>).
class Trace {
 public:
  static constexpr std::size_t kKeptLines = 60;

  explicit Trace(std::FILE* out = nullptr) : out_(out) {}

  void line(Nanos now, std::string_view text);

  std::uint64_t hash() const { return hash_; }
  std::uint64_t lines() const { return count_; }
  const std::deque<std::string>& last() const { return last_; }

  // "12.000000250" for 12 s and 250 ns.
  static std::string time(Nanos t);

 private:
  std::FILE* out_;
  std::uint64_t hash_ = 0xcbf29ce484222325ull;
  std::uint64_t count_ = 0;
  std::deque<std::string> last_;
};

}  // namespace tvx::simulation
