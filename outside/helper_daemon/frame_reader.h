#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tvx::daemon {

// Cuts a byte stream into frames: a 4-byte little-endian length, then that many bytes. Holds at
// most one unfinished frame, and gives back the memory of a large one once it is used. Single
// thread.
class FrameReader {
 public:
  static constexpr std::uint32_t kMaxFrame = 16u * 1024 * 1024;

  enum class Status {
    frame,     // `body` holds the next frame's bytes
    needMore,  // no complete frame yet
    tooLarge,  // a frame announces more than kMaxFrame bytes; the stream is unusable
  };

  void append(const std::uint8_t* data, std::size_t size);
  Status next(std::vector<std::uint8_t>& body);

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t offset_ = 0;
};

// A frame for `body`: its length, then the bytes.
std::vector<std::uint8_t> makeFrame(const std::vector<std::uint8_t>& body);

}  // namespace tvx::daemon
