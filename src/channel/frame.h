#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "channel/message_codec.h"
#include "channel/value.h"

namespace tvx {

// The frames of the app's socket and of the helper daemon's socket: a 4-byte little-endian
// length, then that many bytes, the body (one encoded value). A body is at most kMaxBodySize
// bytes; a length over it makes the stream unusable. FrameReader cuts a stream into frames.
class Frame {
 public:
  static constexpr std::size_t kHeaderSize = 4;
  static constexpr std::uint32_t kMaxBodySize = 16 * 1024 * 1024;

  // The body length that a header announces (any value; the caller checks it against the
  // limit). `header` holds kHeaderSize bytes.
  static std::uint32_t bodySize(const std::uint8_t* header);
  // Writes the header of a body of `size` bytes into `header` (kHeaderSize bytes).
  static void putHeader(std::uint32_t size, std::uint8_t* header);

  // A whole frame around `body`.
  static Bytes around(ByteView body);
  // A whole frame whose body is `value`, encoded on its own (the codec aligns some values from
  // the start of the body).
  static Bytes of(const Value& value);

  // The id of a message as the frames carry it: an integer of either width. None for anything
  // else.
  static std::optional<std::int64_t> messageId(const Value& value);
};

}  // namespace tvx
