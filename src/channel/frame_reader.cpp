/*
 * Keeps a stream's unread bytes as the window from begin_ to end_ of one buffer. next() moves
 * begin_ past each whole frame; when none is left, makeRoom rewinds, shrinks, compacts or grows
 * the buffer so that room() has space again. drawn_ follows the buffer's excess over kSmallFrame
 * and must change together with the budget.
 */
#include "channel/frame_reader.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace tvx {

bool FrameReader::Budget::draw(std::size_t bytes) {
  // The subtraction cannot wrap: a draw that would take inUse_ past limit_ is refused here.
  if (bytes > limit_ - inUse_) return false;
  inUse_ += bytes;
  drawnInAll_ += bytes;
  return true;
}

FrameReader::~FrameReader() {
  if (budget_ != nullptr) budget_->giveBack(drawn_);
}

std::span<std::uint8_t> FrameReader::room() {
  if (capacity_ == 0) replaceBuffer(kSmallFrame);
  return {buffer_.get() + end_, capacity_ - end_};
}

void FrameReader::received(std::size_t count) {
  assert(count <= capacity_ - end_);
  end_ += count;
}

FrameReader::Status FrameReader::next(ByteView& body) {
  std::size_t held = end_ - begin_;
  std::size_t needed = Frame::kHeaderSize;
  if (held >= Frame::kHeaderSize) {
    std::uint32_t size = Frame::bodySize(buffer_.get() + begin_);
    if (size > Frame::kMaxBodySize) return Status::tooLarge;
    needed += size;
    if (held >= needed) {
      body = ByteView(buffer_.get() + begin_ + Frame::kHeaderSize, size);
      begin_ += needed;
      return Status::frame;
    }
  }
  return makeRoom(needed) ? Status::needMore : Status::overBudget;
}

std::uint32_t FrameReader::announced() const {
  if (end_ - begin_ < Frame::kHeaderSize) return 0;
  return Frame::bodySize(buffer_.get() + begin_);
}

void FrameReader::reset() {
  if (budget_ != nullptr) budget_->giveBack(drawn_);
  drawn_ = 0;
  buffer_.reset();
  capacity_ = begin_ = end_ = 0;
}

bool FrameReader::makeRoom(std::size_t needed) {
  if (begin_ == end_) begin_ = end_ = 0;
  // No whole frame is held at this point, so the bytes held are fewer than `needed` and fit the
  // small buffer.
  if (capacity_ > kSmallFrame && needed <= kSmallFrame) {
    // The frame that this buffer grew for has been handed out.
    replaceBuffer(kSmallFrame);
    return true;
  }
  if (end_ < capacity_ || capacity_ == 0) return true;
  std::size_t held = end_ - begin_;
  // The frame fits but starts too far along the buffer. Its old and new places may overlap, hence
  // memmove.
  if (needed <= capacity_) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, held);
    begin_ = 0;
    end_ = held;
    return true;
  }
  // For a frame of 200004 bytes, a full buffer of 65536 grows to 131072 and draws 65536; when full
  // again it grows to 200004 and draws the other 68932. A refused draw leaves the buffer as it
  // was.
  std::size_t grown = std::min(needed, std::max(capacity_ * 2, kSmallFrame));
  std::size_t draw = grown - kSmallFrame;
  if (budget_ != nullptr && !budget_->draw(draw - drawn_)) return false;
  drawn_ = draw;
  replaceBuffer(grown);
  return true;
}

void FrameReader::replaceBuffer(std::size_t capacity) {
  std::size_t held = end_ - begin_;
  assert(held <= capacity);
  // Not zeroed: its pages are touched only as the frame's bytes arrive.
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
  if (held != 0) std::memcpy(buffer.get(), buffer_.get() + begin_, held);
  buffer_ = std::move(buffer);
  capacity_ = capacity;
  begin_ = 0;
  end_ = held;
  std::size_t keep = capacity > kSmallFrame ? capacity - kSmallFrame : 0;
  if (keep < drawn_) {
    if (budget_ != nullptr) budget_->giveBack(drawn_ - keep);
    drawn_ = keep;
  }
}

}  // namespace tvx
