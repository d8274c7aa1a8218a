#include "engine/decoded_size.h"

#include <cstdint>
#include <map>

#include "channel/value.h"

namespace tvx::sim {

namespace {

// The type bytes of the encoding.
enum : std::uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  kFloat64 = 6,
  kText = 7,
  kBytes = 8,
  kInt32List = 9,
  kInt64List = 10,
  kFloat64List = 11,
  kList = 12,
  kMap = 13,
  kFloat32List = 14,
};

// A node of the index a decoded map builds to find repeated keys.
constexpr std::size_t kIndexEntry = sizeof(std::map<const Value*, std::size_t>::value_type) + 32;

class Walk {
 public:
  Walk(ByteView input, std::size_t limit) : input_(input), limit_(limit) {}

  enum class Outcome { read, over, malformed };

  // Walks the next value with everything it holds.
  Outcome value() {
    // Values still to read inside it. Each takes at least one byte, so there are never more
    // than the bytes left.
    std::size_t toRead = 1;
    bool first = true;
    while (toRead > 0) {
      --toRead;
      // An element of a list or a map costs twice: the room its container may hold in reserve.
      if (charge(first ? sizeof(Value) : 2 * sizeof(Value))) return Outcome::over;
      first = false;
      if (pos_ >= input_.size()) return Outcome::malformed;
      std::uint8_t type = input_[pos_++];
      std::size_t size = 0;
      switch (type) {
        case kNull:
        case kTrue:
        case kFalse:
          break;
        case kInt32:
          if (!skip(4)) return Outcome::malformed;
          break;
        case kInt64:
          if (!skip(8)) return Outcome::malformed;
          break;
        case kFloat64:
          if (!align(8) || !skip(8)) return Outcome::malformed;
          break;
        case kText:
        case kBytes:
          if (!readSize(size) || !skip(size)) return Outcome::malformed;
          if (charge(size)) return Outcome::over;
          break;
        case kInt32List:
        case kFloat32List:
          if (!elements(4)) return Outcome::malformed;
          if (charge(elementBytes_)) return Outcome::over;
          break;
        case kInt64List:
        case kFloat64List:
          if (!elements(8)) return Outcome::malformed;
          if (charge(elementBytes_)) return Outcome::over;
          break;
        case kList:
          if (!readSize(size) || size > input_.size() - pos_) return Outcome::malformed;
          toRead += size;
          break;
        case kMap:
          if (!readSize(size) || size > (input_.size() - pos_) / 2) return Outcome::malformed;
          if (charge(size * kIndexEntry)) return Outcome::over;
          toRead += 2 * size;
          break;
        default:
          return Outcome::malformed;
      }
      if (toRead > input_.size() - pos_) return Outcome::malformed;
    }
    return Outcome::read;
  }

 private:
  // Adds `bytes` to the cost; true once it is over the limit.
  bool charge(std::size_t bytes) {
    cost_ += bytes;
    return cost_ > limit_;
  }
  bool skip(std::size_t n) {
    if (input_.size() - pos_ < n) return false;
    pos_ += n;
    return true;
  }
  // A typed list's size, padding and elements of `width` bytes; their bytes in elementBytes_.
  bool elements(std::size_t width) {
    std::size_t count = 0;
    if (!readSize(count) || !align(width) || count > (input_.size() - pos_) / width) return false;
    elementBytes_ = count * width;
    return skip(elementBytes_);
  }
  bool align(std::size_t alignment) { return skip((alignment - pos_ % alignment) % alignment); }
  bool readSize(std::size_t& size) {
    if (pos_ >= input_.size()) return false;
    std::uint8_t first = input_[pos_++];
    if (first < 254) {
      size = first;
      return true;
    }
    std::size_t width = first == 254 ? 2 : 4;
    if (input_.size() - pos_ < width) return false;
    size = 0;
    for (std::size_t k = 0; k < width; ++k) size |= std::size_t{input_[pos_ + k]} << (8 * k);
    pos_ += width;
    return true;
  }
  ByteView input_;
  std::size_t limit_;
  std::size_t pos_ = 0;
  std::size_t cost_ = 0;
  std::size_t elementBytes_ = 0;
};

}  // namespace

bool DecodedSize::over(ByteView message, std::size_t limit) {
  return Walk(message, limit).value() == Walk::Outcome::over;
}

bool DecodedSize::callOver(ByteView message, std::size_t limit) {
  Walk walk(message, limit);
  if (message.empty()) return false;
  bool named = message[0] == kText;
  Walk::Outcome name = walk.value();
  if (name != Walk::Outcome::read) return name == Walk::Outcome::over;
  // Arguments are decoded only after a name that is a text.
  return named && walk.value() == Walk::Outcome::over;
}

}  // namespace tvx::sim
