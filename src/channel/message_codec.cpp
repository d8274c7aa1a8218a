#include "channel/message_codec.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>

#include "channel/utf8.h"

namespace tvx {

namespace {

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

template <typename T>
void putLittleEndian(Bytes& out, T value) {
  std::uint8_t raw[sizeof(T)];
  std::memcpy(raw, &value, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) std::reverse(raw, raw + sizeof(T));
  out.insert(out.end(), raw, raw + sizeof(T));
}

template <typename T>
T getLittleEndian(const std::uint8_t* p) {
  std::uint8_t raw[sizeof(T)];
  std::memcpy(raw, p, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) std::reverse(raw, raw + sizeof(T));
  T value;
  std::memcpy(&value, raw, sizeof(T));
  return value;
}

void putSize(Bytes& out, std::size_t size) {
  if (size < 254) {
    out.push_back(static_cast<std::uint8_t>(size));
  } else if (size <= 0xffff) {
    out.push_back(254);
    putLittleEndian(out, static_cast<std::uint16_t>(size));
  } else {
    out.push_back(255);
    putLittleEndian(out, static_cast<std::uint32_t>(size));
  }
}

void pad(Bytes& out, std::size_t alignment) {
  while (out.size() % alignment != 0) out.push_back(0);
}

template <typename T>
void putElements(Bytes& out, const std::vector<T>& elements) {
  putSize(out, elements.size());
  pad(out, sizeof(T));
  for (T element : elements) putLittleEndian(out, element);
}

void putInteger(Bytes& out, std::int64_t i) {
  if (i >= INT32_MIN && i <= INT32_MAX) {
    out.push_back(kInt32);
    putLittleEndian(out, static_cast<std::int32_t>(i));
  } else {
    out.push_back(kInt64);
    putLittleEndian(out, i);
  }
}

}  // namespace

std::string DecodeError::describe() const {
  const char* what = "";
  switch (kind) {
    case DecodeErrorKind::truncated: what = "truncated value"; break;
    case DecodeErrorKind::unknownType: what = "unknown type byte"; break;
    case DecodeErrorKind::invalidUtf8: what = "text is not valid UTF-8"; break;
    case DecodeErrorKind::sizeTooLarge: what = "size larger than the bytes that remain"; break;
    case DecodeErrorKind::tooDeep: what = "nesting deeper than 64 levels"; break;
    case DecodeErrorKind::trailingBytes: what = "bytes left over after the message"; break;
    case DecodeErrorKind::wrongShape: what = "unexpected message shape"; break;
  }
  return std::string(what) + " at offset " + std::to_string(offset);
}

Bytes MessageCodec::encode(const Value& value) {
  Bytes out;
  out.reserve(128);
  encodeInto(value, out);
  return out;
}

void MessageCodec::encodeInto(const Value& value, Bytes& out) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Null>) {
          out.push_back(kNull);
        } else if constexpr (std::is_same_v<T, bool>) {
          out.push_back(v ? kTrue : kFalse);
        } else if constexpr (std::is_same_v<T, std::int32_t> ||
                             std::is_same_v<T, std::int64_t>) {
          putInteger(out, v);
        } else if constexpr (std::is_same_v<T, double>) {
          out.push_back(kFloat64);
          pad(out, 8);
          putLittleEndian(out, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out.push_back(kText);
          putSize(out, v.size());
          out.insert(out.end(), v.begin(), v.end());
        } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
          out.push_back(kBytes);
          putSize(out, v.size());
          out.insert(out.end(), v.begin(), v.end());
        } else if constexpr (std::is_same_v<T, std::vector<std::int32_t>>) {
          out.push_back(kInt32List);
          putElements(out, v);
        } else if constexpr (std::is_same_v<T, std::vector<std::int64_t>>) {
          out.push_back(kInt64List);
          putElements(out, v);
        } else if constexpr (std::is_same_v<T, std::vector<double>>) {
          out.push_back(kFloat64List);
          putElements(out, v);
        } else if constexpr (std::is_same_v<T, std::vector<float>>) {
          out.push_back(kFloat32List);
          putElements(out, v);
        } else if constexpr (std::is_same_v<T, ValueList>) {
          out.push_back(kList);
          putSize(out, v.size());
          for (const Value& element : v) encodeInto(element, out);
        } else {
          static_assert(std::is_same_v<T, ValueMap>);
          out.push_back(kMap);
          putSize(out, v.size());
          for (const auto& [key, element] : v.entries()) {
            encodeInto(key, out);
            encodeInto(element, out);
          }
        }
      },
      value.variant());
}

Result<Value, DecodeError> MessageCodec::decode(ByteView input) {
  ValueReader reader(input);
  auto value = reader.read();
  if (!value.ok()) return value;
  if (!reader.atEnd()) return DecodeError{DecodeErrorKind::trailingBytes, reader.offset()};
  return value;
}

Result<Value, DecodeError> ValueReader::read() { return readValue(0); }

Result<std::uint8_t, DecodeError> ValueReader::readByte() {
  if (pos_ >= input_.size()) return DecodeError{DecodeErrorKind::truncated, pos_};
  return input_[pos_++];
}

bool ValueReader::readSize(std::size_t& size, DecodeError& error) {
  std::size_t remaining = input_.size() - pos_;
  if (remaining < 1) {
    error = {DecodeErrorKind::truncated, pos_};
    return false;
  }
  std::uint8_t first = input_[pos_];
  if (first < 254) {
    size = first;
    pos_ += 1;
  } else if (first == 254) {
    if (remaining < 3) {
      error = {DecodeErrorKind::truncated, pos_};
      return false;
    }
    size = getLittleEndian<std::uint16_t>(&input_[pos_ + 1]);
    pos_ += 3;
  } else {
    if (remaining < 5) {
      error = {DecodeErrorKind::truncated, pos_};
      return false;
    }
    size = getLittleEndian<std::uint32_t>(&input_[pos_ + 1]);
    pos_ += 5;
  }
  return true;
}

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
  if (count > remaining / sizeof(T)) {
    error = {DecodeErrorKind::sizeTooLarge, pos};
    return false;
  }
  out.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = getLittleEndian<T>(&input[pos + i * sizeof(T)]);
  }
  pos += count * sizeof(T);
  return true;
}

// A repeated key keeps the later pair's value, at the first pair's place. Small maps are
// searched directly; larger ones through an index, so that decoding stays n log n.
ValueMap dedupeKeys(std::vector<ValueMap::Entry> entries) {
  ValueMap map;
  map.reserve(entries.size());
  constexpr std::size_t kSmall = 16;
  if (entries.size() <= kSmall) {
    for (auto& [key, value] : entries) map.set(std::move(key), std::move(value));
    return map;
  }
  auto less = [](const Value* a, const Value* b) { return compareValues(*a, *b) < 0; };
  std::map<const Value*, std::size_t, decltype(less)> seen(less);
  std::vector<bool> dropped(entries.size(), false);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto [it, inserted] = seen.emplace(&entries[i].first, i);
    if (!inserted) {
      entries[it->second].second = std::move(entries[i].second);
      dropped[i] = true;
    }
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!dropped[i]) map.appendUnchecked(std::move(entries[i].first), std::move(entries[i].second));
  }
  return map;
}

}  // namespace

Result<Value, DecodeError> ValueReader::readValue(int depth) {
  DecodeError error{DecodeErrorKind::truncated, pos_};
  if (pos_ >= input_.size()) return error;
  const std::size_t typeOffset = pos_;
  const std::uint8_t type = input_[pos_++];
  auto need = [&](std::size_t n) {
    if (input_.size() - pos_ >= n) return true;
    error = {DecodeErrorKind::truncated, pos_};
    return false;
  };

  switch (type) {
    case kNull:
      return Value();
    case kTrue:
      return Value(true);
    case kFalse:
      return Value(false);
    case kInt32: {
      if (!need(4)) return error;
      auto v = getLittleEndian<std::int32_t>(&input_[pos_]);
      pos_ += 4;
      return Value(v);
    }
    case kInt64: {
      if (!need(8)) return error;
      auto v = getLittleEndian<std::int64_t>(&input_[pos_]);
      pos_ += 8;
      return Value(v);
    }
    case kFloat64: {
      if (!align(8, error) || !need(8)) return error;
      auto v = getLittleEndian<double>(&input_[pos_]);
      pos_ += 8;
      return Value(v);
    }
    case kText:
    case kBytes: {
      std::size_t size = 0;
      if (!readSize(size, error)) return error;
      if (size > input_.size() - pos_) return DecodeError{DecodeErrorKind::sizeTooLarge, pos_};
      const std::uint8_t* begin = input_.data() + pos_;
      if (type == kBytes) {
        pos_ += size;
        return Value(std::vector<std::uint8_t>(begin, begin + size));
      }
      if (!isValidUtf8(std::string_view(reinterpret_cast<const char*>(begin), size))) {
        return DecodeError{DecodeErrorKind::invalidUtf8, pos_};
      }
      pos_ += size;
      return Value(std::string(reinterpret_cast<const char*>(begin), size));
    }
    case kInt32List: {
      std::size_t size = 0;
      std::vector<std::int32_t> v;
      if (!readSize(size, error) || !align(4, error) ||
          !readElements(input_, pos_, size, v, error)) {
        return error;
      }
      return Value(std::move(v));
    }
    case kFloat32List: {
      std::size_t size = 0;
      std::vector<float> v;
      if (!readSize(size, error) || !align(4, error) ||
          !readElements(input_, pos_, size, v, error)) {
        return error;
      }
      return Value(std::move(v));
    }
    case kInt64List: {
      std::size_t size = 0;
      std::vector<std::int64_t> v;
      if (!readSize(size, error) || !align(8, error) ||
          !readElements(input_, pos_, size, v, error)) {
        return error;
      }
      return Value(std::move(v));
    }
    case kFloat64List: {
      std::size_t size = 0;
      std::vector<double> v;
      if (!readSize(size, error) || !align(8, error) ||
          !readElements(input_, pos_, size, v, error)) {
        return error;
      }
      return Value(std::move(v));
    }
    case kList: {
      if (depth + 1 > MessageCodec::kMaxNesting) {
        return DecodeError{DecodeErrorKind::tooDeep, typeOffset};
      }
      std::size_t size = 0;
      if (!readSize(size, error)) return error;
      // Every element takes at least one byte.
      if (size > input_.size() - pos_) return DecodeError{DecodeErrorKind::sizeTooLarge, pos_};
      ValueList list;
      list.reserve(size);
      for (std::size_t i = 0; i < size; ++i) {
        auto element = readValue(depth + 1);
        if (!element.ok()) return element;
        list.push_back(std::move(element).value());
      }
      return Value(std::move(list));
    }
    case kMap: {
      if (depth + 1 > MessageCodec::kMaxNesting) {
        return DecodeError{DecodeErrorKind::tooDeep, typeOffset};
      }
      std::size_t size = 0;
      if (!readSize(size, error)) return error;
      // Every pair takes at least two bytes.
      if (size > (input_.size() - pos_) / 2) {
        return DecodeError{DecodeErrorKind::sizeTooLarge, pos_};
      }
      std::vector<ValueMap::Entry> entries;
      entries.reserve(size);
      for (std::size_t i = 0; i < size; ++i) {
        auto key = readValue(depth + 1);
        if (!key.ok()) return key;
        auto element = readValue(depth + 1);
        if (!element.ok()) return element;
        entries.emplace_back(std::move(key).value(), std::move(element).value());
      }
      return Value(dedupeKeys(std::move(entries)));
    }
    default:
      return DecodeError{DecodeErrorKind::unknownType, typeOffset};
  }
}

}  // namespace tvx
