/*
 * Converts between Value trees and a tagged binary form in which a type byte is followed by
 * whatever size field, padding and content the type needs. Encoding takes two passes: one computes
 * the offset where the message will end, the other writes through a Writer whose sink depends on
 * the length. The two passes must agree byte for byte, because the in-place sink checks no bounds.
 * Decoding walks the input with a ValueReader that carries the position and the first error, while
 * the Relocator moves encoded list elements into another message without building values. Padding
 * depends on offsets within the message, so encoded bytes cannot simply be moved elsewhere.
 */
#include "channel/message_codec.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <optional>

#include "channel/utf8.h"

namespace tvx {

namespace {

// These numbers are the wire format, shared by the writer, the reader and the Relocator. 5 is not
// assigned, so a type byte of 5 is refused as unknownType.
enum Type : std::uint8_t {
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

// Goes through memcpy because `p` need not be aligned for T.
template <typename T>
T getLittleEndian(const std::uint8_t* p) {
  std::uint8_t raw[sizeof(T)];
  std::memcpy(raw, p, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) std::reverse(raw, raw + sizeof(T));
  T value;
  std::memcpy(&value, raw, sizeof(T));
  return value;
}

// The outer modulo covers a position that is aligned already: 13 goes up to 16 for an alignment of
// 8, while 16 stays 16 and does not become 24.
std::size_t alignUp(std::size_t pos, std::size_t alignment) {
  return pos + (alignment - pos % alignment) % alignment;
}

// The position of alternative T in the value variant, for switching on index() (a switch
// compiles to one jump table in place; std::visit calls through a table of functions).
template <typename T, typename Variant>
struct IndexOf;
template <typename T, typename... Alternatives>
struct IndexOf<T, std::variant<Alternatives...>> {
  // The fold over && stops at the first alternative equal to T, having counted the ones before it:
  // for the third alternative, i is raised twice and the index is 2.
  static constexpr std::size_t value = [] {
    std::size_t i = 0;
    (void)((std::is_same_v<T, Alternatives> ? false : (++i, true)) && ...);
    return i;
  }();
};
template <typename T>
constexpr std::size_t kIndex = IndexOf<T, ValueVariant>::value;

// The caller must have matched the value's index first: for another alternative get_if gives null,
// and this dereferences it unchecked.
template <typename T>
const T& as(const Value& value) {
  return *std::get_if<T>(&value.variant());
}

// Both limits belong to the 32-bit form: 2147483647 takes it, 2147483648 needs the 64-bit one. The
// sizing pass and the writer both decide by this function, so they cannot differ on a width.
bool fitsInt32(std::int64_t i) {
  return i >= INT32_MIN && i <= INT32_MAX;
}

// Gives the end of what Writer::elements writes. Three 32-bit integers at offset 0 take a type
// byte and a size byte, two bytes of padding up to 4, then 12 bytes, ending at 16. An empty list
// is padded too.
template <typename T>
std::size_t elementsEnd(const std::vector<T>& elements, std::size_t start) {
  return alignUp(start + 1 + MessageCodec::sizeFieldLength(elements.size()), sizeof(T)) +
         elements.size() * sizeof(T);
}

// Where a Writer puts bytes. InPlace writes into room already made (MessageCodec::encodedEnd
// sized it), so no write checks capacity or moves the buffer; Append grows the vector, for large
// messages whose room would otherwise be zero-filled first.
class InPlace {
 public:
  // `base` is where offset 0 lies for padding, and `pos` is where writing starts, counted from it.
  // The buffer must not move while this sink is in use.
  InPlace(std::uint8_t* base, std::size_t pos) : base_(base), pos_(pos) {}
  std::size_t pos() const { return pos_; }
  void byte(std::uint8_t b) { base_[pos_++] = b; }

  // Short runs (most keys and values) are copied with fixed-size moves, which the compiler
  // inlines; longer ones go to memcpy.
  void raw(const void* data, std::size_t size) {
    copy(static_cast<const std::uint8_t*>(data), base_ + pos_, size);
    pos_ += size;
  }

  // A type byte, a one-byte size (below 254) and the bytes, through one local pointer: stores
  // through a byte pointer may alias the members, so each byte() reloads them.
  void shortRun(std::uint8_t type, const void* data, std::size_t size) {
    std::uint8_t* to = base_ + pos_;
    to[0] = type;
    // Fits in one byte because the callers take this path only for sizes below 254.
    to[1] = static_cast<std::uint8_t>(size);
    copy(static_cast<const std::uint8_t*>(data), to + 2, size);
    pos_ += 2 + size;
  }

 private:
  static void copy(const std::uint8_t* from, std::uint8_t* to, std::size_t size) {
    if (size >= 8 && size <= 16) {
      copyOverlapping<std::uint64_t>(from, to, size);
    } else if (size >= 4 && size < 8) {
      copyOverlapping<std::uint32_t>(from, to, size);
    } else if (size < 4) {
      // An empty run copies nothing, so its data pointer is not read.
      for (std::size_t i = 0; i < size; ++i) to[i] = from[i];
    } else {
      std::memcpy(to, from, size);
    }
  }

  // Copies `size` bytes, sizeof(W) <= size <= 2 * sizeof(W), as two words that may overlap.
  template <typename W>
  static void copyOverlapping(const std::uint8_t* from, std::uint8_t* to, std::size_t size) {
    // Both words are loaded before either is stored. With 11 bytes and 8-byte words, the head
    // covers bytes 0 to 7 and the tail bytes 3 to 10; bytes 3 to 7 are written twice with the same
    // values.
    W head;
    W tail;
    std::memcpy(&head, from, sizeof(W));
    std::memcpy(&tail, from + size - sizeof(W), sizeof(W));
    std::memcpy(to, &head, sizeof(W));
    std::memcpy(to + size - sizeof(W), &tail, sizeof(W));
  }

  std::uint8_t* base_;
  std::size_t pos_;
};

// Its position is the size of the whole vector, so padding counts from the vector's first byte, as
// it does for InPlace when the base is out.data(). It holds a reference, so a copied sink still
// writes to the same vector.
class Append {
 public:
  explicit Append(Bytes& out) : out_(out) {}
  std::size_t pos() const { return out_.size(); }
  void byte(std::uint8_t b) { out_.push_back(b); }
  void raw(const void* data, std::size_t size) {
    const auto* from = static_cast<const std::uint8_t*>(data);
    out_.insert(out_.end(), from, from + size);
  }
  void shortRun(std::uint8_t type, const void* data, std::size_t size) {
    byte(type);
    byte(static_cast<std::uint8_t>(size));
    raw(data, size);
  }

 private:
  Bytes& out_;
};

// Encodes values into a sink.
template <typename Sink>
class Writer {
 public:
  explicit Writer(Sink sink) : sink_(sink) {}

  void byte(std::uint8_t b) { sink_.byte(b); }

  template <typename T>
  void little(T value) {
    std::uint8_t raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    if constexpr (std::endian::native == std::endian::big) std::reverse(raw, raw + sizeof(T));
    sink_.raw(raw, sizeof(T));
  }

  // Values 254 and 255 of the first byte announce a wider field, which is why a one-byte size ends
  // at 253. A size of 300 becomes 254, 44, 1; a size of 70000 becomes 255, 112, 17, 1, 0.
  // readSizeAt is the reverse.
  void size(std::size_t size) {
    if (size < 254) {
      byte(static_cast<std::uint8_t>(size));
    } else if (size <= 0xffff) {
      byte(254);
      little(static_cast<std::uint16_t>(size));
    } else {
      byte(255);
      little(static_cast<std::uint32_t>(size));
    }
  }

  // Call it after the type byte and the size field, because the reader skips its padding at that
  // same point.
  void padTo(std::size_t alignment) {
    while (sink_.pos() % alignment != 0) sink_.byte(0);
  }

  // The width follows the number and not the type it was stored as: a 64-bit 5 is written in 32
  // bits and comes back as a std::int32_t. Code that reads integers from messages has to accept
  // both widths, as Frame::messageId does.
  void integer(std::int64_t i) {
    if (fitsInt32(i)) {
      byte(kInt32);
      little(static_cast<std::int32_t>(i));
    } else {
      byte(kInt64);
      little(i);
    }
  }

  void text(std::string_view text) {
    if (text.size() < 254) {
      sink_.shortRun(kText, text.data(), text.size());
      return;
    }
    byte(kText);
    size(text.size());
    sink_.raw(text.data(), text.size());
  }

  void byteList(ByteView bytes) {
    if (bytes.size() < 254) {
      sink_.shortRun(kBytes, bytes.data(), bytes.size());
      return;
    }
    byte(kBytes);
    size(bytes.size());
    sink_.raw(bytes.data(), bytes.size());
  }

  // The size field counts elements, not bytes. The padding comes after it, so that the first
  // element lies at a multiple of its own width from the start of the message.
  template <typename T>
  void elements(std::uint8_t type, const std::vector<T>& elements) {
    byte(type);
    size(elements.size());
    padTo(sizeof(T));
    if constexpr (std::endian::native == std::endian::little) {
      sink_.raw(elements.data(), elements.size() * sizeof(T));
    } else {
      for (T element : elements) little(element);
    }
  }

  // Texts, the usual keys and values, skip the jump table.
  void element(const Value& element) {
    if (const auto* s = std::get_if<std::string>(&element.variant())) {
      text(*s);
    } else {
      value(element);
    }
  }

  // Each case must write exactly as many bytes as the same case of encodedEnd counts; a type added
  // to one has to be added to the other. Lists and maps come back here through element() for their
  // contents.
  void value(const Value& value) {
    switch (value.index()) {
      case kIndex<Null>:
        byte(kNull);
        return;
      case kIndex<bool>:
        byte(as<bool>(value) ? kTrue : kFalse);
        return;
      case kIndex<std::int32_t>:
        integer(as<std::int32_t>(value));
        return;
      case kIndex<std::int64_t>:
        integer(as<std::int64_t>(value));
        return;
      case kIndex<double>:
        // At offset 0 the type byte is followed by seven zeros and the number fills bytes 8 to 15;
        // at offset 7 no padding is needed.
        byte(kFloat64);
        padTo(8);
        little(as<double>(value));
        return;
      case kIndex<std::string>:
        text(as<std::string>(value));
        return;
      case kIndex<std::vector<std::uint8_t>>:
        byteList(as<std::vector<std::uint8_t>>(value));
        return;
      case kIndex<std::vector<std::int32_t>>:
        elements(kInt32List, as<std::vector<std::int32_t>>(value));
        return;
      case kIndex<std::vector<std::int64_t>>:
        elements(kInt64List, as<std::vector<std::int64_t>>(value));
        return;
      case kIndex<std::vector<double>>:
        elements(kFloat64List, as<std::vector<double>>(value));
        return;
      case kIndex<std::vector<float>>:
        elements(kFloat32List, as<std::vector<float>>(value));
        return;
      case kIndex<ValueList>: {
        const auto& list = as<ValueList>(value);
        byte(kList);
        size(list.size());
        for (const Value& item : list) element(item);
        return;
      }
      case kIndex<ValueMap>: {
        const auto& map = as<ValueMap>(value);
        byte(kMap);
        size(map.size());
        // Keys and values alternate with nothing between them, and the size before them counts
        // pairs.
        for (const auto& [key, item] : map.entries()) {
          element(key);
          element(item);
        }
        return;
      }
    }
  }

 private:
  Sink sink_;
};

}  // namespace

std::string DecodeError::describe() const {
  const char* what = "";
  switch (kind) {
    case DecodeErrorKind::truncated:
      what = "truncated value";
      break;
    case DecodeErrorKind::unknownType:
      what = "unknown type byte";
      break;
    case DecodeErrorKind::invalidUtf8:
      what = "text is not valid UTF-8";
      break;
    case DecodeErrorKind::sizeTooLarge:
      what = "size larger than the bytes that remain";
      break;
    // The 64 is part of the text and does not follow MessageCodec::kMaxNesting, so the two must be
    // changed together.
    case DecodeErrorKind::tooDeep:
      what = "nesting deeper than 64 levels";
      break;
    case DecodeErrorKind::trailingBytes:
      what = "bytes left over after the message";
      break;
    case DecodeErrorKind::wrongShape:
      what = "unexpected message shape";
      break;
  }
  return std::string(what) + " at offset " + std::to_string(offset);
}

namespace {

// Texts, the usual keys and values, skip the jump table.
std::size_t elementEnd(const Value& element, std::size_t start) {
  if (const auto* text = std::get_if<std::string>(&element.variant())) {
    return MessageCodec::encodedTextEnd(*text, start);
  }
  return MessageCodec::encodedEnd(element, start);
}

}  // namespace

// Works with absolute offsets because the length of a value can depend on where it starts. The
// list [true, 1.5] at offset 0 has its type and size in two bytes, the flag ends at 3, the
// double's type byte ends at 4, padding runs to 8 and the number ends at 16.
std::size_t MessageCodec::encodedEnd(const Value& value, std::size_t start) {
  switch (value.index()) {
    case kIndex<Null>:
    case kIndex<bool>:
      return start + 1;
    case kIndex<std::int32_t>:
      return start + 5;
    case kIndex<std::int64_t>:
      // The same choice as Writer::integer: a type byte with four or eight bytes after it.
      return start + (fitsInt32(as<std::int64_t>(value)) ? 5 : 9);
    case kIndex<double>:
      return alignUp(start + 1, 8) + 8;
    case kIndex<std::string>:
      return encodedTextEnd(as<std::string>(value), start);
    case kIndex<std::vector<std::uint8_t>>: {
      std::size_t size = as<std::vector<std::uint8_t>>(value).size();
      return start + 1 + MessageCodec::sizeFieldLength(size) + size;
    }
    case kIndex<std::vector<std::int32_t>>:
      return elementsEnd(as<std::vector<std::int32_t>>(value), start);
    case kIndex<std::vector<std::int64_t>>:
      return elementsEnd(as<std::vector<std::int64_t>>(value), start);
    case kIndex<std::vector<double>>:
      return elementsEnd(as<std::vector<double>>(value), start);
    case kIndex<std::vector<float>>:
      return elementsEnd(as<std::vector<float>>(value), start);
    case kIndex<ValueList>: {
      const auto& list = as<ValueList>(value);
      std::size_t end = start + 1 + MessageCodec::sizeFieldLength(list.size());
      for (const Value& element : list) end = elementEnd(element, end);
      return end;
    }
    case kIndex<ValueMap>: {
      const auto& map = as<ValueMap>(value);
      std::size_t end = start + 1 + MessageCodec::sizeFieldLength(map.size());
      for (const auto& [key, element] : map.entries()) {
        // The inner call gives the end of the key, which is where its element starts.
        end = elementEnd(element, elementEnd(key, end));
      }
      return end;
    }
  }
  // Reached when no case matches the index. Writer::value writes nothing then, so the two passes
  // still agree.
  return start;
}

Bytes MessageCodec::encode(const Value& value) {
  Bytes out;
  encodeInto(value, out);
  return out;
}

namespace {

// Up to this many bytes, a message's room is made (zero-filled) at once and written in place;
// beyond it, zero-filling first would cost as much as the copy itself.
constexpr std::size_t kInPlaceLimit = 4096;

// `end` is the offset in `out` where the finished message stops, as computed by the sizing
// functions. `write` is a generic lambda, since it receives one of two writer types.
template <typename Write>
void encodeWith(Bytes& out, std::size_t end, const Write& write) {
  std::size_t start = out.size();
  // The limit applies to the bytes being added; what `out` already holds does not count.
  if (end - start <= kInPlaceLimit) {
    // Must come before out.data() is taken, since growing the vector may move its storage.
    out.resize(end);
    write(Writer<InPlace>(InPlace(out.data(), start)));
  } else {
    out.reserve(end);
    write(Writer<Append>(Append(out)));
  }
}

}  // namespace

// Padding counts from the start of `out`, not from where this value begins. `out` must therefore
// hold the message from its first byte, or a reader will look for aligned numbers at the wrong
// offsets.
void MessageCodec::encodeInto(const Value& value, Bytes& out) {
  encodeWith(out, encodedEnd(value, out.size()), [&value](auto writer) { writer.value(value); });
}

// The value is sized from the end of the text, so its padding comes out right for the place where
// it will stand.
void MessageCodec::encodeTextThenValueInto(std::string_view text, const Value& value, Bytes& out) {
  encodeWith(out, encodedEnd(value, encodedTextEnd(text, out.size())), [text, &value](auto writer) {
    writer.text(text);
    writer.value(value);
  });
}

void MessageCodec::encodeBytesInto(ByteView bytes, Bytes& out) {
  std::size_t size = bytes.size();
  std::size_t end = out.size() + 1 + MessageCodec::sizeFieldLength(size) + size;
  encodeWith(out, end, [bytes](auto writer) { writer.byteList(bytes); });
}

// Writes the type and the count alone. The caller must then append exactly `count` encoded values;
// with fewer, a decoder takes what follows as elements or runs out of bytes.
void MessageCodec::encodeListStartInto(std::size_t count, Bytes& out) {
  encodeWith(out, encodedListStartEnd(count, out.size()), [count](auto writer) {
    writer.byte(kList);
    writer.size(count);
  });
}

// Sizes and writes the list without building a Value. None of the three kinds is padded, so their
// lengths simply add up.
Bytes MessageCodec::encodeFlatList(std::span<const FlatElement> elements) {
  using Kind = FlatElement::Kind;
  std::size_t end = encodedListStartEnd(elements.size(), 0);
  for (const FlatElement& element : elements) {
    switch (element.kind) {
      case Kind::text:
        end = encodedTextEnd(element.text, end);
        break;
      case Kind::flag:
        end += 1;
        break;
      case Kind::int32:
        // Five bytes is what Writer::integer writes for a number within 32 bits, so an int32
        // element has to stay in that range.
        end += 5;
        break;
    }
  }
  Bytes out;
  encodeWith(out, end, [elements](auto writer) {
    writer.byte(kList);
    writer.size(elements.size());
    for (const FlatElement& element : elements) {
      switch (element.kind) {
        case Kind::text:
          writer.text(element.text);
          break;
        case Kind::flag:
          writer.byte(element.number != 0 ? kTrue : kFalse);
          break;
        case Kind::int32:
          writer.integer(element.number);
          break;
      }
    }
  });
  return out;
}

void MessageCodec::encodeTextInto(std::string_view text, Bytes& out) {
  encodeWith(out, encodedTextEnd(text, out.size()), [text](auto writer) { writer.text(text); });
}

// The input must be exactly one value. For the bytes 1, 0 the first decodes as true and the second
// is reported as trailingBytes at offset 1.
Result<Value, DecodeError> MessageCodec::decode(ByteView input) {
  ValueReader reader(input);
  auto value = reader.read();
  if (!value.ok()) return value;
  if (!reader.atEnd()) return DecodeError{DecodeErrorKind::trailingBytes, reader.offset()};
  return value;
}

// Reads one value and leaves the position after it, so repeated calls read values that follow one
// another. Depth 0 stands for the outermost value.
Result<Value, DecodeError> ValueReader::read() {
  Value value;
  if (!readInto(value, 0)) return error_;
  return value;
}

Result<std::uint8_t, DecodeError> ValueReader::readByte() {
  if (pos_ >= input_.size()) return DecodeError{DecodeErrorKind::truncated, pos_};
  return input_[pos_++];
}

namespace {

// Reads a size at `pos` of `input` (see sizeFieldLength) and moves `pos` past it.
bool readSizeAt(ByteView input, std::size_t& pos, std::size_t& size, DecodeError& error) {
  // `pos` must not be past the end, or this difference wraps. On an error `pos` stays at the size
  // field, which is also the offset reported.
  std::size_t remaining = input.size() - pos;
  if (remaining < 1) {
    error = {DecodeErrorKind::truncated, pos};
    return false;
  }
  std::uint8_t first = input[pos];
  if (first < 254) {
    size = first;
    pos += 1;
  } else if (first == 254) {
    if (remaining < 3) {
      error = {DecodeErrorKind::truncated, pos};
      return false;
    }
    // A small size in a wider field is accepted: 254, 5, 0 reads as 5, although the writer would
    // use one byte.
    size = getLittleEndian<std::uint16_t>(&input[pos + 1]);
    pos += 3;
  } else {
    if (remaining < 5) {
      error = {DecodeErrorKind::truncated, pos};
      return false;
    }
    size = getLittleEndian<std::uint32_t>(&input[pos + 1]);
    pos += 5;
  }
  return true;
}

}  // namespace

bool ValueReader::readSize(std::size_t& size, DecodeError& error) {
  return readSizeAt(input_, pos_, size, error);
}

// The padding is counted from the start of the input, and its bytes are skipped without being
// looked at. Comparing it with the bytes that remain keeps pos_ within the input.
bool ValueReader::align(std::size_t alignment, DecodeError& error) {
  std::size_t padding = (alignment - pos_ % alignment) % alignment;
  if (input_.size() - pos_ < padding) {
    error = {DecodeErrorKind::truncated, pos_};
    return false;
  }
  pos_ += padding;
  return true;
}

namespace {

// Reads `count` little-endian elements of T after alignment; bounds-checked before allocating.
template <typename T>
bool readElements(ByteView input, std::size_t& pos, std::size_t count, std::vector<T>& out,
                  DecodeError& error) {
  std::size_t remaining = input.size() - pos;
  // Dividing the remaining bytes avoids a product that could wrap for a large count, and refuses
  // the count before resize() allocates for it.
  if (count > remaining / sizeof(T)) {
    error = {DecodeErrorKind::sizeTooLarge, pos};
    return false;
  }
  out.resize(count);
  if constexpr (std::endian::native == std::endian::little) {
    // With no elements `pos` may be the end of the input, where there is no byte to take the
    // address of.
    if (count != 0) std::memcpy(out.data(), &input[pos], count * sizeof(T));
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      out[i] = getLittleEndian<T>(&input[pos + i * sizeof(T)]);
    }
  }
  pos += count * sizeof(T);
  return true;
}

// Equal keys, with texts (the usual keys) compared without a visit.
bool sameKey(const Value& a, const Value& b) {
  const auto* x = a.getIf<std::string>();
  const auto* y = b.getIf<std::string>();
  if (x != nullptr && y != nullptr) {
    // Most keys differ in size or in their first byte; only the rest goes to memcmp.
    return x->size() == y->size() &&
           (x->empty() ||
            ((*x)[0] == (*y)[0] && std::memcmp(x->data(), y->data(), x->size()) == 0));
  }
  // Keys that are not both texts are equal when compareValues finds no order between them, the
  // same test that the index in dedupeKeys relies on.
  return compareValues(a, b) == 0;
}

// A repeated key keeps the later pair's value, at the first pair's place. Small maps are
// searched directly; larger ones through an index, so that decoding stays n log n.
void dedupeKeys(std::vector<ValueMap::Entry>& entries) {
  constexpr std::size_t kSmall = 16;
  std::vector<bool> dropped(entries.size(), false);
  bool any = false;
  if (entries.size() <= kSmall) {
    for (std::size_t i = 1; i < entries.size(); ++i) {
      for (std::size_t k = 0; k < i; ++k) {
        if (!dropped[k] && sameKey(entries[k].first, entries[i].first)) {
          // For the keys a, b, a with the values 1, 2, 3, the first pair takes 3 and the third is
          // dropped, leaving a: 3, b: 2. Only the value is moved, since the key may still be
          // compared.
          entries[k].second = std::move(entries[i].second);
          dropped[i] = any = true;
          break;
        }
      }
    }
  } else {
    auto less = [](const Value* a, const Value* b) { return compareValues(*a, *b) < 0; };
    // The index points at keys inside `entries`, so nothing may be moved or resized there until it
    // is gone; the compaction below runs after its scope ends.
    std::map<const Value*, std::size_t, decltype(less)> seen(less);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      auto [it, inserted] = seen.emplace(&entries[i].first, i);
      if (!inserted) {
        entries[it->second].second = std::move(entries[i].second);
        dropped[i] = any = true;
      }
    }
  }
  if (!any) return;
  // Closes the gaps in order. `kept` is at most i, so a pair moves only towards the front, and the
  // test against i avoids moving a pair onto itself.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!dropped[i]) {
      if (kept != i) entries[kept] = std::move(entries[i]);
      ++kept;
    }
  }
  entries.resize(kept);
}

}  // namespace

// The order of the three steps is the one Writer::elements writes. The first that fails has set
// error_ and stops the rest, and `out` is left untouched.
template <typename T>
bool ValueReader::readList(Value& out) {
  std::size_t size = 0;
  std::vector<T> elements;
  if (!readSize(size, error_) || !align(sizeof(T), error_) ||
      !readElements(input_, pos_, size, elements, error_)) {
    return false;
  }
  out = Value(std::move(elements));
  return true;
}

// Lists and maps reserve at most this many elements ahead of reading them.
constexpr std::size_t kReserveLimit = 256;

// Returns false so that a caller can record the error and leave in one statement.
bool ValueReader::fail(DecodeErrorKind kind, std::size_t offset) {
  error_ = {kind, offset};
  return false;
}

// Reads the value at pos_ and calls itself for the contents of lists and maps. On failure `out`
// keeps what it held, because each case assigns it after its last check; pos_ is not put back.
bool ValueReader::readInto(Value& out, int depth) {
  if (pos_ >= input_.size()) return fail(DecodeErrorKind::truncated, pos_);
  const std::size_t typeOffset = pos_;
  const std::uint8_t type = input_[pos_++];
  // pos_ never passes the end of the input, so the subtraction cannot wrap; adding n to pos_ and
  // comparing could.
  auto need = [&](std::size_t n) {
    return input_.size() - pos_ >= n || fail(DecodeErrorKind::truncated, pos_);
  };

  switch (type) {
    case kNull:
      out = Value();
      return true;
    case kTrue:
      out = Value(true);
      return true;
    case kFalse:
      out = Value(false);
      return true;
    case kInt32:
      if (!need(4)) return false;
      out = Value(getLittleEndian<std::int32_t>(&input_[pos_]));
      pos_ += 4;
      return true;
    case kInt64:
      if (!need(8)) return false;
      out = Value(getLittleEndian<std::int64_t>(&input_[pos_]));
      pos_ += 8;
      return true;
    case kFloat64:
      // The padding must be passed before the eight bytes are checked, since it uses up input too.
      if (!align(8, error_) || !need(8)) return false;
      out = Value(getLittleEndian<double>(&input_[pos_]));
      pos_ += 8;
      return true;
    case kText:
    case kBytes: {
      std::size_t size = 0;
      if (!readSize(size, error_)) return false;
      if (size > input_.size() - pos_) return fail(DecodeErrorKind::sizeTooLarge, pos_);
      const std::uint8_t* begin = input_.data() + pos_;
      if (type == kBytes) {
        out.emplace<std::vector<std::uint8_t>>(begin, begin + size);
      } else {
        std::string_view text(reinterpret_cast<const char*>(begin), size);
        // The error offset is the first byte of the text, not the byte that breaks the encoding.
        if (!isValidUtf8(text)) return fail(DecodeErrorKind::invalidUtf8, pos_);
        out.emplace<std::string>(text);
      }
      pos_ += size;
      return true;
    }
    case kInt32List:
      return readList<std::int32_t>(out);
    case kFloat32List:
      return readList<float>(out);
    case kInt64List:
      return readList<std::int64_t>(out);
    case kFloat64List:
      return readList<double>(out);
    case kList: {
      // Bounds the recursion, and with it the stack, whatever the input claims. The outermost list
      // is at depth 0, so kMaxNesting lists inside one another are accepted and one more is
      // refused, at the offset of its type byte.
      if (depth + 1 > MessageCodec::kMaxNesting) return fail(DecodeErrorKind::tooDeep, typeOffset);
      std::size_t size = 0;
      if (!readSize(size, error_)) return false;
      // Every element takes at least one byte.
      if (size > input_.size() - pos_) return fail(DecodeErrorKind::sizeTooLarge, pos_);
      // Room grows with what is actually read, not with what the size claims.
      ValueList list;
      list.reserve(std::min(size, kReserveLimit));
      for (std::size_t i = 0; i < size; ++i) {
        // The element is read straight into its slot. The reference stays valid because nothing
        // else is added to `list` until the call returns.
        if (!readInto(list.emplace_back(), depth + 1)) return false;
      }
      out = Value(std::move(list));
      return true;
    }
    case kMap: {
      if (depth + 1 > MessageCodec::kMaxNesting) return fail(DecodeErrorKind::tooDeep, typeOffset);
      std::size_t size = 0;
      if (!readSize(size, error_)) return false;
      // Every pair takes at least two bytes.
      if (size > (input_.size() - pos_) / 2) return fail(DecodeErrorKind::sizeTooLarge, pos_);
      std::vector<ValueMap::Entry> entries;
      entries.reserve(std::min(size, kReserveLimit));
      for (std::size_t i = 0; i < size; ++i) {
        auto& [key, element] = entries.emplace_back();
        if (!readInto(key, depth + 1) || !readInto(element, depth + 1)) return false;
      }
      // Runs before the map is built, so that the map receives each key once.
      dedupeKeys(entries);
      out = Value(ValueMap::adopt(std::move(entries)));
      return true;
    }
    default:
      return fail(DecodeErrorKind::unknownType, typeOffset);
  }
}

namespace {

// Copies encoded values from one message to the end of another, where they start at another
// offset, checking them as ValueReader::readInto does (the same errors at the same offsets). The
// bytes go over in runs; a run ends only where a value's padding must change with its offset.
class Relocator {
 public:
  // Copies from `in` at `pos` to the end of `out`, whose message begins at `outStart`.
  Relocator(ByteView in, std::size_t pos, Bytes& out, std::size_t outStart)
      : in_(in), pos_(pos), runStart_(pos), out_(out), outStart_(outStart) {}

  // Copies one value at nesting level `depth`; false on an error (see error()).
  bool value(int depth) {
    if (pos_ >= in_.size()) return fail(DecodeErrorKind::truncated, pos_);
    const std::size_t typeOffset = pos_;
    // A case that only moves pos_ leaves its bytes in the current run, to be copied later by
    // flush().
    switch (in_[pos_++]) {
      case kNull:
      case kTrue:
      case kFalse:
        return true;
      case kInt32:
        return skip(4);
      case kInt64:
        return skip(8);
      case kFloat64:
        return realign(8) && skip(8);
      case kText:
      case kBytes: {
        bool text = in_[typeOffset] == kText;
        std::size_t size = 0;
        if (!readSizeAt(in_, pos_, size, error_)) return false;
        if (size > in_.size() - pos_) return fail(DecodeErrorKind::sizeTooLarge, pos_);
        if (text && !isValidUtf8(
                        std::string_view(reinterpret_cast<const char*>(in_.data() + pos_), size))) {
          return fail(DecodeErrorKind::invalidUtf8, pos_);
        }
        pos_ += size;
        return true;
      }
      case kInt32List:
      case kFloat32List:
        return elements(4);
      case kInt64List:
      case kFloat64List:
        return elements(8);
      case kList:
      case kMap: {
        if (depth + 1 > MessageCodec::kMaxNesting) {
          return fail(DecodeErrorKind::tooDeep, typeOffset);
        }
        // Every element takes at least one byte, every pair two.
        std::size_t perItem = in_[typeOffset] == kList ? 1 : 2;
        std::size_t size = 0;
        if (!readSizeAt(in_, pos_, size, error_)) return false;
        if (size > (in_.size() - pos_) / perItem) {
          return fail(DecodeErrorKind::sizeTooLarge, pos_);
        }
        // A map of three pairs visits six values. The bound above keeps the product within the
        // bytes that remain. Repeated keys are copied as they stand; they are merged when the
        // message is decoded.
        for (std::size_t i = 0; i < size * perItem; ++i) {
          if (!value(depth + 1)) return false;
        }
        return true;
      }
      default:
        return fail(DecodeErrorKind::unknownType, typeOffset);
    }
  }

  // Copies the rest of the run; returns the offset reached in `in`.
  std::size_t finish() {
    // Without this last flush the bytes since the last change of padding would be missing from the
    // copy.
    flush();
    return pos_;
  }

  const DecodeError& error() const { return error_; }

 private:
  bool fail(DecodeErrorKind kind, std::size_t offset) {
    error_ = {kind, offset};
    return false;
  }

  bool skip(std::size_t n) {
    if (in_.size() - pos_ < n) return fail(DecodeErrorKind::truncated, pos_);
    pos_ += n;
    return true;
  }

  bool elements(std::size_t width) {
    std::size_t count = 0;
    if (!readSizeAt(in_, pos_, count, error_) || !realign(width)) return false;
    // Checked after realign, so that the padding is not counted as room for elements.
    if (count > (in_.size() - pos_) / width) return fail(DecodeErrorKind::sizeTooLarge, pos_);
    pos_ += count * width;
    return true;
  }

  // Passes the padding to `alignment` at pos_; where the copy's offset calls for other padding,
  // ends the run and writes that padding instead.
  bool realign(std::size_t alignment) {
    std::size_t padding = (alignment - pos_ % alignment) % alignment;
    if (in_.size() - pos_ < padding) return fail(DecodeErrorKind::truncated, pos_);
    // Where pos_ will land in the new message once the pending run is copied. Take the list [1.5]
    // with the text "a" put in front: the double's type byte ends at 3 in the source, where 5
    // bytes of padding follow, but at 6 in the copy, where 2 are wanted.
    std::size_t copiedTo = out_.size() - outStart_ + (pos_ - runStart_);
    std::size_t wanted = (alignment - copiedTo % alignment) % alignment;
    if (wanted != padding) {
      // The run is copied up to the old padding, the next run starts after it, and the new zeros
      // go between them. When both paddings are equal, the old bytes stay in the run.
      flush();
      runStart_ = pos_ + padding;
      out_.resize(out_.size() + wanted, 0);
    }
    pos_ += padding;
    return true;
  }

  void flush() {
    // `in_` must not be a view into `out_`: inserting may move the vector's storage while it is
    // being read.
    out_.insert(out_.end(), in_.begin() + static_cast<std::ptrdiff_t>(runStart_),
                in_.begin() + static_cast<std::ptrdiff_t>(pos_));
    runStart_ = pos_;
  }

  ByteView in_;
  std::size_t pos_;
  std::size_t runStart_;  // where the bytes not yet copied begin
  Bytes& out_;
  std::size_t outStart_;
  DecodeError error_{DecodeErrorKind::truncated, 0};
};

// Reads the start of the list that is the whole of `list`: its element count, and where its
// first element begins.
Result<std::size_t, DecodeError> readListStart(ByteView list, std::size_t& pos) {
  if (list.empty()) return DecodeError{DecodeErrorKind::truncated, 0};
  if (list[0] != kList) return DecodeError{DecodeErrorKind::wrongShape, 0};
  pos = 1;
  std::size_t count = 0;
  DecodeError error{DecodeErrorKind::truncated, 0};
  if (!readSizeAt(list, pos, count, error)) return error;
  // An element takes at least one byte, so a larger count cannot be true and is refused before the
  // caller loops over it.
  if (count > list.size() - pos) return DecodeError{DecodeErrorKind::sizeTooLarge, pos};
  return count;
}

// Copies `count` elements of `list` from `pos` to the end of `out` (see Relocator), up to the
// end of `list`; on an error, cuts `out` back to `outStart`.
std::optional<DecodeError> relocateElements(ByteView list, std::size_t pos, std::size_t count,
                                            Bytes& out, std::size_t outStart) {
  // The elements are copied at depth 1 because they lie inside the outer list, the same level
  // readInto gives them.
  Relocator relocator(list, pos, out, outStart);
  for (std::size_t i = 0; i < count; ++i) {
    if (!relocator.value(1)) {
      out.resize(outStart);
      return relocator.error();
    }
  }
  std::size_t end = relocator.finish();
  if (end != list.size()) {
    out.resize(outStart);
    return DecodeError{DecodeErrorKind::trailingBytes, end};
  }
  return std::nullopt;
}

}  // namespace

// Writes a new list made of `head` and the elements of `list`, and returns the old count, without
// the head. On an error `out` has its former content.
Result<std::size_t, DecodeError> MessageCodec::encodeListWithHeadInto(const Value& head,
                                                                      ByteView list, Bytes& out) {
  std::size_t pos = 0;
  auto count = readListStart(list, pos);
  if (!count) return count;
  // The count written is one higher and must still fit the 32-bit size field. Offset 1 is where
  // that field begins.
  if (count.value() >= UINT32_MAX) return DecodeError{DecodeErrorKind::sizeTooLarge, 1};
  const std::size_t start = out.size();
  // Counted from 0 because the new list is a message of its own inside `out`. The longer count may
  // widen the size field: going from 253 to 254 elements takes it from one byte to three, which
  // shifts every element.
  std::size_t headEnd = encodedEnd(head, encodedListStartEnd(count.value() + 1, 0));
  // Room for the elements too, and for the padding that a float64 or two may gain.
  out.reserve(start + headEnd + (list.size() - pos) + 16);
  out.resize(start + headEnd);
  // Created after the resize, with its base at `start`, so that the head is padded from the start
  // of the new list.
  Writer<InPlace> writer(InPlace(out.data() + start, 0));
  writer.byte(kList);
  writer.size(count.value() + 1);
  writer.value(head);
  if (auto error = relocateElements(list, pos, count.value(), out, start)) return *error;
  return count;
}

// The reverse of encodeListWithHeadInto: decodes the first element and appends a list of the
// others to `rest`. An empty list has no head and is refused as wrongShape.
Result<Value, DecodeError> MessageCodec::takeListHead(ByteView list, Bytes& rest) {
  std::size_t pos = 0;
  auto count = readListStart(list, pos);
  if (!count) return count.error();
  if (count.value() == 0) return DecodeError{DecodeErrorKind::wrongShape, 0};
  ValueReader reader(list);
  // The reader views the whole list and only starts further in, so alignment and error offsets
  // still count from the list's first byte.
  reader.pos_ = pos;
  Value head;
  if (!reader.readInto(head, 1)) return reader.error_;
  // The head is decoded before `rest` is touched, and relocateElements cuts back to this point on
  // an error, which removes the new list's start as well.
  const std::size_t start = rest.size();
  rest.reserve(start + encodedListStartEnd(count.value() - 1, 0) + (list.size() - reader.pos_) +
               16);
  encodeListStartInto(count.value() - 1, rest);
  if (auto error = relocateElements(list, reader.pos_, count.value() - 1, rest, start)) {
    return *error;
  }
  return head;
}

}  // namespace tvx
