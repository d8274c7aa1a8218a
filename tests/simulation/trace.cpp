/*
 * Formats each step as a line, folds it into the running hash, prints it if there is an output,
 * and keeps the newest ones.
 */
#include "trace.h"

#include <cinttypes>

namespace tvx::simulation {

std::string Trace::time(Nanos t) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%" PRId64 ".%09" PRId64, t / kSecond, t % kSecond);
  return buffer;
}

void Trace::line(Nanos now, std::string_view text) {
  std::string whole = time(now);
  whole += ' ';
  whole += text;
  for (unsigned char c : whole) {
    hash_ ^= c;
    hash_ *= 0x100000001b3ull;
  }
  // Hashing the line end too makes "ab", "c" differ from "a", "bc".
  hash_ ^= '\n';
  hash_ *= 0x100000001b3ull;
  ++count_;
  if (out_ != nullptr) {
    std::fwrite(whole.data(), 1, whole.size(), out_);
    std::fputc('\n', out_);
  }
  if (last_.size() == kKeptLines) last_.pop_front();
  last_.push_back(std::move(whole));
}

}  // namespace tvx::simulation
