#pragma once

#include <algorithm>
#include <cstddef>

#include "channel/message_codec.h"

namespace tvx::sim {

// What decoding an encoded value would cost in memory, found by walking its encoding without
// decoding it and without allocating: each value takes a Value, twice over inside a list or a
// map (room a growing list may hold in reserve), a map's pair the index entry that finds
// repeated keys as well, and a text, a byte list or a typed list its bytes. A null in a list
// costs 80 bytes for its one byte of encoding; a long text about its own size.
//
// The app's socket holds every value to a small multiple of the bytes it came in (limitFor), so
// that a 16 MiB frame cannot become gigabytes of values, nor take the main thread seconds to
// decode.
class DecodedSize {
 public:
  // A frame's values may take this many times the frame's bytes ...
  static constexpr std::size_t kFactor = 8;
  // ... or this much, for a small frame whose few values cost more than its bytes.
  static constexpr std::size_t kFloor = 64 * 1024;

  static constexpr std::size_t limitFor(std::size_t frameBytes) {
    return std::max(kFloor, kFactor * frameBytes);
  }

  // Whether decoding the value that `message` starts with would take more than `limit` bytes.
  // Stops as soon as it would; an encoding found malformed before then is not over (decoding it
  // says what is wrong).
  static bool over(ByteView message, std::size_t limit);
  // The same for `message` read as a method call is decoded: its first value, then, when that
  // is a text (the method's name), the arguments' value; nothing after them.
  static bool callOver(ByteView message, std::size_t limit);
};

}  // namespace tvx::sim
