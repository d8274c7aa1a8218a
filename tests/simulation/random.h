#pragma once

#include <cstddef>
#include <cstdint>

namespace tvx::simulation {

// The one source of every choice a run makes: the scheduler's, the platform model's, the
// workload's and the faults'. Either a SplitMix64 stream from a seed, or the bytes of a fuzzer's
// input (which, once used up, give zeros: the run then takes the first choice everywhere and
// ends). Ranges are derived with plain integer arithmetic, never with a library distribution,
// so a seed means the same run on every standard library.
//
// SplitMix64: state += 0x9E3779B97F4A7C15; z = state; z = (z ^ z >> 30) * 0xBF58476D1CE4E5B9;
// z = (z ^ z >> 27) * 0x94D049BB133111EB; result z ^ z >> 31. The seed is the initial state.
class Random {
 public:
  static Random seeded(std::uint64_t seed) {
    Random r;
    r.state_ = seed;
    return r;
  }
  // `data` must outlive the generator.
  static Random fromBytes(const std::uint8_t* data, std::size_t size) {
    Random r;
    r.bytes_ = data;
    r.size_ = size;
    return r;
  }

  // 64 bits.
  std::uint64_t next() {
    if (bytes_ != nullptr) return take(8);
    state_ += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  // A number in [0, n); 0 when n is 0. From a fuzzer's input, as few bytes as n needs.
  std::uint64_t below(std::uint64_t n) {
    if (n <= 1) return 0;
    if (bytes_ != nullptr) {
      std::size_t count = 1;
      for (std::uint64_t rest = (n - 1) >> 8; rest != 0; rest >>= 8) ++count;
      return take(count) % n;
    }
    // Multiply and keep the high half: no division, and the bias is below 2^-40 for the small
    // ranges a run uses.
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(next()) * n) >> 64);
  }

  // A number in [low, high].
  std::int64_t between(std::int64_t low, std::int64_t high) {
    if (high <= low) return low;
    return low + static_cast<std::int64_t>(below(static_cast<std::uint64_t>(high - low) + 1));
  }

  // True with a chance of `perMille` in 1000.
  bool chance(std::uint32_t perMille) {
    if (perMille == 0) return false;
    if (perMille >= 1000) return true;
    return below(1000) < perMille;
  }

  // Whether a fuzzer's input has been used up (never for a seeded stream).
  bool exhausted() const { return bytes_ != nullptr && used_ >= size_; }

 private:
  Random() = default;

  std::uint64_t take(std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      std::uint64_t byte = used_ < size_ ? bytes_[used_] : 0;
      if (used_ < size_) ++used_;
      value |= byte << (8 * i);
    }
    return value;
  }

  std::uint64_t state_ = 0;
  const std::uint8_t* bytes_ = nullptr;
  std::size_t size_ = 0;
  std::size_t used_ = 0;
};

}  // namespace tvx::simulation
