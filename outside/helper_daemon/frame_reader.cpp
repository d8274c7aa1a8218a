/*
 * Gathers stream bytes in one buffer and cuts frames from it by moving an offset, so that taking a
 * frame seldom shifts the bytes behind it. append() adds bytes, and next() hands out one frame per
 * call until it needs more.
 */
#include "frame_reader.h"

namespace tvx::daemon {

namespace {

// An emptied buffer that grew beyond this gives its memory back.
constexpr std::size_t kKeptCapacity = 256 * 1024;

// clear() alone keeps the capacity; swapping with a new vector frees it.
void empty(std::vector<std::uint8_t>& buffer) {
  if (buffer.capacity() > kKeptCapacity) {
    std::vector<std::uint8_t>().swap(buffer);
  } else {
    buffer.clear();
  }
}

}  // namespace

void FrameReader::append(const std::uint8_t* data, std::size_t size) {
  if (offset_ > 0 && offset_ == buffer_.size()) {
    empty(buffer_);
    offset_ = 0;
  }
  buffer_.insert(buffer_.end(), data, data + size);
}

FrameReader::Status FrameReader::next(std::vector<std::uint8_t>& body) {
  std::size_t available = buffer_.size() - offset_;
  if (available < 4) return Status::needMore;
  const std::uint8_t* p = buffer_.data() + offset_;
  // Example: the bytes 5, 1, 0, 0 give 5 + 256 = 261.
  std::uint32_t length = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                         static_cast<std::uint32_t>(p[2]) << 16 |
                         static_cast<std::uint32_t>(p[3]) << 24;
  // Refused on the length alone, before the body is gathered. The offset stays, so later calls
  // answer the same.
  if (length > kMaxFrame) return Status::tooLarge;
  if (available - 4 < length) return Status::needMore;
  body.assign(p + 4, p + 4 + length);
  offset_ += 4 + static_cast<std::size_t>(length);
  if (offset_ == buffer_.size()) {
    empty(buffer_);
    offset_ = 0;
  } else if (offset_ > (1u << 20)) {
    // Waiting for more than 1 MiB of used bytes spreads the cost of moving the rest over many
    // frames.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
    offset_ = 0;
  }
  return Status::frame;
}

std::vector<std::uint8_t> makeFrame(const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> frame;
  frame.reserve(body.size() + 4);
  auto length = static_cast<std::uint32_t>(body.size());
  for (int shift = 0; shift < 32; shift += 8) {
    frame.push_back(static_cast<std::uint8_t>(length >> shift));
  }
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

}  // namespace tvx::daemon
