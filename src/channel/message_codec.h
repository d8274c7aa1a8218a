#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "channel/result.h"
#include "channel/value.h"

namespace tvx {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Why a decode failed.
enum class DecodeErrorKind {
  truncated,      // the input ends inside a value
  unknownType,    // a type byte outside the table (5 included)
  invalidUtf8,    // a text that is not valid UTF-8
  sizeTooLarge,   // a size larger than the bytes that remain
  tooDeep,        // lists and maps nested deeper than kMaxNesting
  trailingBytes,  // bytes left over after the message
  wrongShape,     // the value decodes but is not what the envelope requires
};

struct DecodeError {
  DecodeErrorKind kind;
  std::size_t offset;  // where in the input the problem was found

  std::string describe() const;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// The value encoding shared by every channel message and both sockets' frames.
//
// Decoding never reads past its input, never allocates more than the input could hold and
// never recurses deeper than kMaxNesting lists and maps. A top-level list or map is at level 1.
class MessageCodec {
 public:
  static constexpr int kMaxNesting = 64;

  // Encodes one value as a whole message.
  static Bytes encode(const Value& value);
  // Appends `value` to `out`; float64 alignment counts from the start of `out`.
  static void encodeInto(const Value& value, Bytes& out);
  // Appends a text value, as encodeInto(Value(text), out) would, without making the value.
  static void encodeTextInto(std::string_view text, Bytes& out);
  // Appends a byte-list value, as encodeInto(Value(bytes), out) would, without making the value.
  static void encodeBytesInto(ByteView bytes, Bytes& out);
  // Appends the start of a list of `count` values, as encodeInto(Value(list), out) begins it;
  // the caller then appends the `count` values.
  static void encodeListStartInto(std::size_t count, Bytes& out);
  // Appends a text value and then `value` (the shape of a method call), making room once.
  static void encodeTextThenValueInto(std::string_view text, const Value& value, Bytes& out);

  // One element of a list written straight from the caller's own data: a text, a flag or a
  // 32-bit number (see encodeFlatList).
  struct FlatElement {
    enum class Kind : std::uint8_t { text, flag, int32 };
    FlatElement(std::string_view t) : kind(Kind::text), text(t) {}      // NOLINT: implicit
    FlatElement(bool flag) : kind(Kind::flag), number(flag ? 1 : 0) {}  // NOLINT: implicit
    FlatElement(std::int32_t n) : kind(Kind::int32), number(n) {}       // NOLINT: implicit

    Kind kind;
    std::string_view text;
    std::int32_t number = 0;
  };
  // The encoded list of `elements`: the bytes that encode() of the list of their values gives,
  // sized once and written in one pass, without making the values.
  static Bytes encodeFlatList(std::span<const FlatElement> elements);

  // Where the encoding of `value` would end if it started at offset `start` of a message (lets
  // a caller reserve a message's room once).
  static std::size_t encodedEnd(const Value& value, std::size_t start);
  static std::size_t encodedTextEnd(std::string_view text, std::size_t start) {
    return start + 1 + sizeFieldLength(text.size()) + text.size();
  }
  static std::size_t encodedListStartEnd(std::size_t count, std::size_t start) {
    return start + 1 + sizeFieldLength(count);
  }
  // Bytes taken by a size: one below 254, three up to 65535, five above.
  static constexpr std::size_t sizeFieldLength(std::size_t size) {
    return size < 254 ? 1 : (size <= 0xffff ? 3 : 5);
  }

  // Decodes exactly one value that spans the whole of `input`.
  static Result<Value, DecodeError> decode(ByteView input);

  // A list changed at its head without decoding its other elements: they are copied as they
  // are, only the padding before a float64 or a list of numbers follows its new offset. `list`
  // is one whole message; its elements are checked as decode() checks them, with the same
  // errors (wrongShape: not a list). Each appends one whole message to `out`, aligned from where
  // it begins (after a frame's header, say), and leaves `out` as it was on an error.
  //
  // Appends the list [head, elements of `list`...]; returns how many elements `list` has.
  static Result<std::size_t, DecodeError> encodeListWithHeadInto(const Value& head, ByteView list,
                                                                 Bytes& out);
  // Appends the list of the elements of `list` after the first, and returns the first
  // (wrongShape: an empty list).
  static Result<Value, DecodeError> takeListHead(ByteView list, Bytes& rest);
};

// Reads values one after another from one message; alignment counts from the message's start.
class ValueReader {
 public:
  explicit ValueReader(ByteView message) : input_(message) {}

  Result<Value, DecodeError> read();
  std::size_t offset() const { return pos_; }
  bool atEnd() const { return pos_ == input_.size(); }
  // Reads one raw byte (the envelope byte of a reply).
  Result<std::uint8_t, DecodeError> readByte();

 private:
  friend class MessageCodec;  // takeListHead() reads a list's first element at its depth

  // Decodes one value into `out`; on failure sets error_ and returns false.
  bool readInto(Value& out, int depth);
  template <typename T>
  bool readList(Value& out);
  bool fail(DecodeErrorKind kind, std::size_t offset);
  bool readSize(std::size_t& size, DecodeError& error);
  bool align(std::size_t alignment, DecodeError& error);

  ByteView input_;
  std::size_t pos_ = 0;
  DecodeError error_{DecodeErrorKind::truncated, 0};
};

}  // namespace tvx
