#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "channel/frame.h"

namespace tvx {

// Cuts one connection's byte stream into frames (see Frame) as its bytes arrive. The owner reads
// the stream into room(), says how much came with received(), and then takes frames with next()
// until it says needMore; then it reads again. One thread. A body that next() hands out stays
// valid until the next call of any method.
//
// Memory: the reader holds one buffer of kSmallFrame bytes from its first room() on. A frame
// that does not fit grows the buffer as its bytes arrive: each time the buffer is full, to twice
// its size, never past what the frame needs; so the buffer is never ahead of the bytes held by
// more than kSmallFrame or as many bytes again. A frame that announces more than
// Frame::kMaxBodySize is refused on its header, before any room is made for it. Room beyond
// kSmallFrame is drawn from the budget when there is one, and given back, with the large buffer,
// at the call of next() after its frame was handed out, or by reset() or the destructor.
class FrameReader {
 public:
  static constexpr std::size_t kSmallFrame = 64 * 1024;

  // Room beyond kSmallFrame shared by the readers of one thread: a reader whose frame would take
  // the room in use past the limit stops with overBudget. One thread; it outlives its readers.
  class Budget {
   public:
    explicit Budget(std::size_t limit) : limit_(limit) {}
    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;

    std::size_t limit() const { return limit_; }
    // Bytes drawn now, over all readers.
    std::size_t inUse() const { return inUse_; }
    // Bytes ever drawn; it only grows (lets the owner hand freed memory back to the system once
    // enough has come and gone).
    std::size_t drawnInAll() const { return drawnInAll_; }

   private:
    friend class FrameReader;
    bool draw(std::size_t bytes);
    void giveBack(std::size_t bytes) { inUse_ -= bytes; }

    std::size_t limit_;
    std::size_t inUse_ = 0;
    std::size_t drawnInAll_ = 0;
  };

  enum class Status {
    frame,       // `body` holds the next frame's body
    needMore,    // no whole frame is held; room() has space for more bytes
    tooLarge,    // a frame announces more than Frame::kMaxBodySize; the stream is unusable
    overBudget,  // the frame being received needs room the budget does not have; likewise
  };

  explicit FrameReader(Budget* budget = nullptr) : budget_(budget) {}
  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // Where the next bytes of the stream go. Not empty before the first next() and after one that
  // said needMore.
  std::span<std::uint8_t> room();
  // `count` bytes were written at the start of room().
  void received(std::size_t count);
  // The next whole frame, or why there is none.
  Status next(ByteView& body);

  // The body size that the frame being received announces, once its header is held; else 0.
  std::uint32_t announced() const;
  // Whether bytes of a frame not handed out yet are held (its header may be incomplete).
  bool midFrame() const { return end_ > begin_; }
  // The bytes of buffer held now.
  std::size_t capacity() const { return capacity_; }

  // Forgets every byte held and gives the buffer (and what it drew) back.
  void reset();

 private:
  // Makes room() non-empty for a frame of `needed` bytes (header included) when it is full;
  // false when the budget refuses.
  bool makeRoom(std::size_t needed);
  // Moves the bytes held to the start of a new buffer of `capacity` bytes (enough for them).
  void replaceBuffer(std::size_t capacity);

  Budget* budget_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;  // the first byte not handed out
  std::size_t end_ = 0;    // one past the last byte received
  std::size_t drawn_ = 0;  // from the budget: the buffer beyond kSmallFrame
};

}  // namespace tvx
