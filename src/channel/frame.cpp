/*
 * Builds and reads the length header that delimits messages in a byte stream, using shifts so that
 * the byte order does not depend on the host.
 */
#include "channel/frame.h"

#include <algorithm>

namespace tvx {

std::uint32_t Frame::bodySize(const std::uint8_t* header) {
  return static_cast<std::uint32_t>(header[0]) | static_cast<std::uint32_t>(header[1]) << 8 |
         static_cast<std::uint32_t>(header[2]) << 16 | static_cast<std::uint32_t>(header[3]) << 24;
}

// A size of 300 gives the bytes 44, 1, 0, 0, which bodySize reads back as 44 + 1 * 256.
void Frame::putHeader(std::uint32_t size, std::uint8_t* header) {
  for (std::size_t i = 0; i < kHeaderSize; ++i) {
    header[i] = static_cast<std::uint8_t>(size >> (8 * i));
  }
}

// Keeping the body within kMaxBodySize is the caller's part; FrameReader refuses a longer one.
Bytes Frame::around(ByteView body) {
  Bytes frame(kHeaderSize + body.size());
  putHeader(static_cast<std::uint32_t>(body.size()), frame.data());
  std::copy(body.begin(), body.end(), frame.begin() + kHeaderSize);
  return frame;
}

Bytes Frame::of(const Value& value) {
  return around(MessageCodec::encode(value));
}

std::optional<std::int64_t> Frame::messageId(const Value& value) {
  if (const auto* id = value.getIf<std::int32_t>()) return *id;
  if (const auto* id = value.getIf<std::int64_t>()) return *id;
  return std::nullopt;
}

}  // namespace tvx
