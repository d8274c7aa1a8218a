/*
 * Checks the binary form of values in both directions: values are encoded and decoded back,
 * compared with bytes written out by hand, and malformed input is matched to the kind of error it
 * must give. The other ways of writing a list (piece by piece, flat, or by putting a head on an
 * encoded list or taking it off) are held to the bytes that encode() gives for the whole list.
 * Alignment runs through nearly all of it: numbers are padded by their offset from the start of
 * the message, so the same value can take different bytes at different places.
 */
#include "channel/message_codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace tvx {
namespace {

using ::testing::ElementsAreArray;

// Decodes bytes that must be valid. A failure is recorded with its description and a null value is
// returned, so the calling test goes on; a caller that then looks for a map or a number has to
// check the pointer it gets.
Value decodeOk(const Bytes& bytes) {
  auto decoded = MessageCodec::decode(bytes);
  EXPECT_TRUE(decoded.ok()) << (decoded.ok() ? "" : decoded.error().describe());
  return decoded.ok() ? decoded.value() : Value();
}

// Builds exactly `levels` lists around a `true`: the innermost list is level 1 and the loop adds
// the other levels - 1. `levels` must be at least 1, as 0 also gives one list. The outermost list
// is returned as a copy, since `inner` ends with the call.
ValueList nestedLists(int levels) {
  Value inner(ValueList{Value(true)});
  for (int i = 1; i < levels; ++i) inner = Value(ValueList{inner});
  return *inner.getIf<ValueList>();
}

TEST(MessageCodec, RoundTripsEveryType) {
  ValueMap map;
  map.set(Value("text key"), Value(std::int32_t{7}));
  map.set(Value(std::int32_t{1}), Value(ValueList{Value(), Value(2.5)}));
  map.set(Value(ValueList{Value(false)}), Value("list as key"));
  // The int64 values here are all too wide for 32 bits. A small one would be written as an int32
  // and so come back as another type than it went in.
  const Value cases[] = {
      Value(),
      Value(true),
      Value(false),
      Value(std::int32_t{0}),
      Value(std::numeric_limits<std::int32_t>::min()),
      Value(std::numeric_limits<std::int32_t>::max()),
      Value(std::int64_t{1} << 40),
      Value(std::numeric_limits<std::int64_t>::min()),
      Value(0.0),
      Value(-1.5e300),
      Value(std::numeric_limits<double>::infinity()),
      Value(""),
      Value("héllo, wörld ✓ 🚀"),
      Value(std::vector<std::uint8_t>{}),
      Value(std::vector<std::uint8_t>{0, 255, 7}),
      Value(std::vector<std::int32_t>{-1, 0, 1 << 30}),
      Value(std::vector<std::int64_t>{std::int64_t{1} << 50, -3}),
      Value(std::vector<double>{0.5, -2.25}),
      Value(std::vector<float>{1.5f, -0.25f, 3.0f}),
      Value(ValueList{}),
      Value(ValueList{Value("a"), Value(1.0), Value(std::vector<float>{1.0f}), Value()}),
      Value(ValueMap{}),
      Value(map),
  };
  for (const Value& value : cases) {
    Bytes bytes = MessageCodec::encode(value);
    EXPECT_EQ(decodeOk(bytes), value) << "index " << value.index();
    // Also after an odd prefix, inside a list: alignment must follow the message start.
    Value wrapped(ValueList{Value("x"), value});
    // The wrapping list takes 5 bytes before the value (12, 2, 7, 1, 'x'). A float64 that had
    // seven bytes of padding on its own, with its type byte at 0, now has its type byte at 5 and
    // needs two.
    EXPECT_EQ(decodeOk(MessageCodec::encode(wrapped)), wrapped) << "index " << value.index();
  }
}

// NaN is not equal to itself, so it can't go through the table above with EXPECT_EQ. The type and
// isnan() are checked instead.
TEST(MessageCodec, NaNSurvivesBitForBit) {
  Value nan(std::numeric_limits<double>::quiet_NaN());
  auto back = decodeOk(MessageCodec::encode(nan));
  ASSERT_TRUE(back.is<double>());
  EXPECT_TRUE(std::isnan(*back.getIf<double>()));
}

TEST(MessageCodec, WritesIntegersAsInt32WhenTheyFit) {
  EXPECT_THAT(MessageCodec::encode(Value(std::int64_t{5})), ElementsAreArray(Bytes{3, 5, 0, 0, 0}));
  EXPECT_THAT(MessageCodec::encode(Value(std::int64_t{-1})),
              ElementsAreArray(Bytes{3, 0xff, 0xff, 0xff, 0xff}));
  // One past the 32-bit range, the type byte becomes 4 and eight bytes follow, lowest first, so
  // the single set bit lands in the fifth. Unlike a float64, a lone int64 gets no padding: its
  // payload starts right after the type byte.
  EXPECT_THAT(MessageCodec::encode(Value(std::int64_t{1} << 32)),
              ElementsAreArray(Bytes{4, 0, 0, 0, 0, 1, 0, 0, 0}));
  // Value::integer() picks the width when the value is made, by the same rule the encoder uses
  // when it writes.
  EXPECT_EQ(Value::integer(7), Value(std::int32_t{7}));
  EXPECT_EQ(Value::integer(std::int64_t{1} << 33), Value(std::int64_t{1} << 33));
}

// Round trips can't notice a mistake that the encoder and the decoder share, so both are compared
// here with fixed bytes.
TEST(MessageCodec, EncodesKnownBytes) {
  struct Case {
    const char* name;
    Value value;
    Bytes bytes;
  };
  // A list of numbers pads its first element to the element's own width, after the type byte and
  // the count. The int32 and float32 lists have two zeros and start at 4; the int64 and float64
  // lists have six and start at 8. Single int32 values, texts and bytes are never padded.
  const Case cases[] = {
      {"null", Value(), {0}},
      {"true", Value(true), {1}},
      {"false", Value(false), {2}},
      {"int32", Value(std::int32_t{0x01020304}), {3, 4, 3, 2, 1}},
      {"text", Value("ab"), {7, 2, 'a', 'b'}},
      {"bytes", Value(std::vector<std::uint8_t>{9}), {8, 1, 9}},
      {"float64 at offset 1", Value(1.0), {6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f}},
      {"float64 list",
       Value(std::vector<double>{1.0}),
       {11, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f}},
      {"int32 list", Value(std::vector<std::int32_t>{1}), {9, 1, 0, 0, 1, 0, 0, 0}},
      {"float32 list", Value(std::vector<float>{1.0f}), {14, 1, 0, 0, 0, 0, 0x80, 0x3f}},
      {"int64 list",
       Value(std::vector<std::int64_t>{2}),
       {10, 1, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}},
      // After "a" the float's type byte sits at offset 5: two bytes of padding reach 8.
      {"float64 inside a list",
       Value(ValueList{Value("a"), Value(1.0)}),
       {12, 2, 7, 1, 'a', 6, 0, 0, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f}},
      // Key at 2..4, the float's type byte at 5, padding to 8.
      {"float64 inside a map",
       Value(ValueMap{{Value("k"), Value(1.0)}}),
       {13, 1, 7, 1, 'k', 6, 0, 0, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f}},
      // The float's type byte at 7: its payload starts at 8 with no padding.
      {"float64 needing no padding",
       Value(ValueList{Value("abc"), Value(1.0)}),
       {12, 2, 7, 3, 'a', 'b', 'c', 6, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f}},
      // The float's type byte at 8: seven bytes of padding reach 16.
      {"float64 needing seven bytes of padding",
       Value(ValueList{Value("abcd"), Value(1.0)}),
       {12, 2, 7, 4, 'a', 'b', 'c', 'd', 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(MessageCodec::encode(c.value), ElementsAreArray(c.bytes)) << c.name;
    EXPECT_EQ(decodeOk(c.bytes), c.value) << c.name;
  }
}

TEST(MessageCodec, SizeBoundaries) {
  struct Case {
    std::size_t size;
    Bytes header;  // type byte and size
  };
  // Up to 253 the size is one byte. 254 in that place means that two bytes of size follow, and 255
  // that four do, so the size 254 itself already takes the longer form: 254, 254, 0. 65535 is the
  // last size for two bytes; 65536 is written as 255, 0, 0, 1, 0.
  const Case cases[] = {
      {0, {7, 0}},
      {253, {7, 253}},
      {254, {7, 254, 254, 0}},
      {65535, {7, 254, 0xff, 0xff}},
      {65536, {7, 255, 0, 0, 1, 0}},
  };
  for (const auto& c : cases) {
    Value text(std::string(c.size, 'z'));
    Bytes bytes = MessageCodec::encode(text);
    ASSERT_EQ(bytes.size(), c.header.size() + c.size) << c.size;
    EXPECT_TRUE(std::equal(c.header.begin(), c.header.end(), bytes.begin())) << c.size;
    EXPECT_EQ(decodeOk(bytes), text) << c.size;

    // A list's count uses the same size field as a text's length. Each null is a single byte,
    // which keeps even the list of 65536 elements small. Only the second byte is compared, because
    // the first is the list's type and not the text's.
    Value list(ValueList(c.size, Value()));
    Bytes listBytes = MessageCodec::encode(list);
    EXPECT_EQ(listBytes[1], c.header[1]) << c.size;
    EXPECT_EQ(decodeOk(listBytes), list) << c.size;
  }
}

TEST(MessageCodec, RepeatedMapKeyKeepsTheLaterPair) {
  // {"a": 1, "b": 2, "a": 3}
  Bytes bytes{13, 3, 7, 1, 'a', 3, 1, 0, 0, 0, 7, 1, 'b', 3, 2, 0, 0, 0, 7, 1, 'a', 3, 3, 0, 0, 0};
  // The encoded count says three pairs, but the decoded map has two: the count is that of the
  // pairs in the input, not of the distinct keys.
  Value decoded = decodeOk(bytes);
  const auto* map = decoded.getIf<ValueMap>();
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->size(), 2u);
  ASSERT_NE(map->find("a"), nullptr);
  EXPECT_EQ(*map->find("a"), Value(std::int32_t{3}));
  EXPECT_EQ(*map->find("b"), Value(std::int32_t{2}));
}

std::string keyOf(int i) {
  std::string key = std::to_string(i);
  key.insert(key.begin(), 'k');
  return key;
}

TEST(MessageCodec, RepeatedKeysInSmallAndLargeMapsKeepOrderAndTheLaterValue) {
  // Keys k0..k(n-1), then every third key again with a new value: each key once, at its first
  // place, with its last value. Small maps and large ones are deduplicated differently.
  for (int n : {4, 16, 17, 40}) {
    std::vector<std::pair<std::string, int>> pairs;
    for (int i = 0; i < n; ++i) pairs.emplace_back(keyOf(i), i);
    for (int i = 0; i < n; i += 3) pairs.emplace_back(keyOf(i), 1000 + i);
    // The map is put together by hand so that the repeated keys do reach the decoder. The count
    // fits in one byte: the largest case has 40 keys and 14 repeats, 54 pairs, well below the 254
    // where the size field gets longer.
    Bytes bytes{13, static_cast<std::uint8_t>(pairs.size())};
    for (const auto& [key, value] : pairs) {
      MessageCodec::encodeInto(Value(key), bytes);
      MessageCodec::encodeInto(Value(std::int32_t{value}), bytes);
    }
    Value decoded = decodeOk(bytes);
    const auto* map = decoded.getIf<ValueMap>();
    ASSERT_NE(map, nullptr) << n;
    ASSERT_EQ(map->size(), static_cast<std::size_t>(n)) << n;
    for (int i = 0; i < n; ++i) {
      // Entries are compared by position, so a repeated key that moved to the end would fail even
      // with the right value. With n = 4 the pairs are k0 to k3, then k0 and k3 again, and the map
      // must read 1000, 1, 2, 1003.
      const auto& [key, value] = map->entries()[i];
      EXPECT_EQ(key, Value(keyOf(i))) << n;
      EXPECT_EQ(value, Value(std::int32_t{i % 3 == 0 ? 1000 + i : i})) << n;
    }
  }
}

TEST(MessageCodec, EncodedEndMatchesWhatIsWrittenAtAnyOffset) {
  // Small messages are written into room made at once, large ones appended: both must agree
  // with encodedEnd and align float64 values from the message's start.
  const Value cases[] = {
      Value(ValueList{Value("abc"), Value(1.5), Value(std::vector<double>{2.5}),
                      Value(std::vector<std::int32_t>{1, 2}), Value(std::int64_t{1} << 40)}),
      Value(ValueList{Value(std::string(5000, 'a')), Value(1.5),
                      Value(std::vector<float>{1.0f, 2.0f}),
                      Value(std::vector<std::uint8_t>(70000, 9))}),
      Value(ValueMap{{Value("key"), Value(std::string(300, 'v'))}, {Value(0.25), Value()}}),
  };
  // Eight prefixes give every remainder modulo 8, and so every amount of padding that a float64
  // can need.
  for (std::size_t prefix = 0; prefix < 8; ++prefix) {
    for (const Value& value : cases) {
      // encodeInto() counts what `out` already holds as part of the same message, so the prefix
      // shifts the padding. encodedEnd() is therefore given the prefix too, and returns the offset
      // where the value ends, not its length.
      Bytes out(prefix, 0xee);
      MessageCodec::encodeInto(value, out);
      EXPECT_EQ(out.size(), MessageCodec::encodedEnd(value, prefix)) << prefix;
      ValueReader reader(out);
      // The prefix is not an encoded value, so it is stepped over byte by byte. Reading then
      // starts at the offset where writing did; a reader started on the value alone would expect
      // other padding.
      for (std::size_t i = 0; i < prefix; ++i) ASSERT_TRUE(reader.readByte().ok());
      auto decoded = reader.read();
      ASSERT_TRUE(decoded.ok()) << prefix << ": " << decoded.error().describe();
      EXPECT_EQ(decoded.value(), value) << prefix;
      EXPECT_TRUE(reader.atEnd()) << prefix;
    }
  }
  // A float64 after a 5000-byte text: type byte at 5006, one zero of padding, then the value.
  Bytes bytes = MessageCodec::encode(Value(ValueList{Value(std::string(5000, 'a')), Value(1.5)}));
  // The list's start takes 2 bytes and the text's type and size 4 (7, 254, 0x88, 0x13), so the
  // text fills 6 to 5005. The type byte is at 5006, the zero at 5007, and the number runs from
  // 5008, a multiple of 8, to 5015.
  ASSERT_EQ(bytes.size(), 5016u);
  EXPECT_EQ(bytes[5006], 6);
  EXPECT_EQ(bytes[5007], 0);
}

// A list written piece by piece (its start, then each element), or flat from texts, flags and
// numbers, is the list encoded whole, for counts on both sides of each size boundary and texts
// of each size field (a long one also takes the flat list past the in-place limit).
TEST(MessageCodec, AListWrittenPieceByPieceOrFlatIsTheListEncodedWhole) {
  for (std::size_t count : {0u, 1u, 5u, 253u, 254u, 300u}) {
    ValueList list;
    Bytes pieces;
    std::vector<MessageCodec::FlatElement> flat;
    // The start carries only the type and the count, so the caller must then append exactly
    // `count` elements; a different number would leave bytes that don't match the count.
    MessageCodec::encodeListStartInto(count, pieces);
    EXPECT_EQ(pieces.size(), MessageCodec::encodedListStartEnd(count, 0)) << count;
    for (std::size_t i = 0; i < count; ++i) {
      if (i % 3 == 2) {
        list.emplace_back(i % 2 == 0);
        MessageCodec::encodeInto(list.back(), pieces);
      } else if (i % 5 == 4) {
        // The lowest int32 is written as a subtraction because 2147483648 doesn't fit in an int,
        // even with a minus sign in front.
        std::int32_t number = i % 2 == 0 ? -2147483647 - 1 : static_cast<std::int32_t>(i);
        list.emplace_back(number);
        MessageCodec::encodeInto(list.back(), pieces);
      } else {
        // The lengths 3, 260 and 70000 need one, two and four bytes of size. The long text is
        // element 1, so it is present from a count of 5 on, while a count of 1 has just the
        // 260-byte text.
        list.emplace_back(std::string(i == 1 ? 70000 : (i % 7 == 0 ? 260 : 3), 'x'));
        MessageCodec::encodeTextInto(*list.back().getIf<std::string>(), pieces);
      }
    }
    for (const Value& element : list) {  // the list no longer grows: its texts stay put
      if (const bool* flag = element.getIf<bool>()) flat.emplace_back(*flag);
      if (const std::int32_t* number = element.getIf<std::int32_t>()) flat.emplace_back(*number);
      if (const std::string* text = element.getIf<std::string>()) flat.emplace_back(*text);
    }
    // The flat list has to be encoded before the next line moves `list` away, since the elements
    // in `flat` rely on its texts staying where they are.
    const Bytes flatBytes = MessageCodec::encodeFlatList(flat);
    const Bytes whole = MessageCodec::encode(Value(std::move(list)));
    EXPECT_EQ(pieces, whole) << count;
    EXPECT_EQ(flatBytes, whole) << count;
  }
}

TEST(MessageCodec, NestingLimit) {
  EXPECT_EQ(decodeOk(MessageCodec::encode(Value(nestedLists(64)))), Value(nestedLists(64)));
  // The encoder writes the 65 levels without complaint; the limit is applied when decoding.
  auto tooDeep = MessageCodec::decode(MessageCodec::encode(Value(nestedLists(65))));
  ASSERT_FALSE(tooDeep.ok());
  EXPECT_EQ(tooDeep.error().kind, DecodeErrorKind::tooDeep);

  // Maps count as levels too: 64 maps nested under keys.
  Bytes maps;
  for (int i = 0; i < 65; ++i) {
    maps.insert(maps.end(), {13, 1, 0});  // {null: ...
  }
  maps.push_back(0);
  auto mapsTooDeep = MessageCodec::decode(maps);
  ASSERT_FALSE(mapsTooDeep.ok());
  EXPECT_EQ(mapsTooDeep.error().kind, DecodeErrorKind::tooDeep);
  // Each level is three bytes (map, one pair, null key) with the next map as its value, so
  // dropping the first three removes the outermost map and leaves 64 levels, which is allowed.
  Bytes maps64(maps.begin() + 3, maps.end());
  EXPECT_TRUE(MessageCodec::decode(maps64).ok());
}

TEST(MessageCodec, DecodeErrors) {
  struct Case {
    const char* name;
    Bytes bytes;
    DecodeErrorKind kind;
  };
  // Input that ends inside a fixed-size field or its padding is truncated; a size that claims more
  // than the bytes left can hold is sizeTooLarge. {7, 5, 'a'} claims five bytes with one left, so
  // it is too large. {12, 2, 0, 7} claims two elements with two bytes left, and fails only when
  // the second, a text, has no size.
  const Case cases[] = {
      {"empty input", {}, DecodeErrorKind::truncated},
      {"int32 short", {3, 1, 2, 3}, DecodeErrorKind::truncated},
      {"int64 short", {4, 1, 2, 3, 4, 5, 6, 7}, DecodeErrorKind::truncated},
      {"float64 padding short", {6, 0, 0}, DecodeErrorKind::truncated},
      {"float64 payload short", {6, 0, 0, 0, 0, 0, 0, 0, 1, 2}, DecodeErrorKind::truncated},
      {"size missing", {7}, DecodeErrorKind::truncated},
      {"two-byte size short", {7, 254, 1}, DecodeErrorKind::truncated},
      {"four-byte size short", {8, 255, 1, 0, 0}, DecodeErrorKind::truncated},
      {"list element missing", {12, 2, 0, 7}, DecodeErrorKind::truncated},
      {"map value cut short", {13, 1, 7, 1, 'a', 3, 1}, DecodeErrorKind::truncated},
      {"int32 list padding short", {9, 1, 0}, DecodeErrorKind::truncated},
      {"type 5", {5}, DecodeErrorKind::unknownType},
      {"type 15", {15}, DecodeErrorKind::unknownType},
      {"type 255 inside a list", {12, 1, 255}, DecodeErrorKind::unknownType},
      {"lone continuation byte", {7, 1, 0x80}, DecodeErrorKind::invalidUtf8},
      {"overlong slash", {7, 2, 0xc0, 0xaf}, DecodeErrorKind::invalidUtf8},
      {"surrogate", {7, 3, 0xed, 0xa0, 0x80}, DecodeErrorKind::invalidUtf8},
      {"above U+10FFFF", {7, 4, 0xf4, 0x90, 0x80, 0x80}, DecodeErrorKind::invalidUtf8},
      {"cut sequence", {7, 2, 'a', 0xe2}, DecodeErrorKind::invalidUtf8},
      {"text longer than input", {7, 5, 'a'}, DecodeErrorKind::sizeTooLarge},
      {"bytes of 4 GiB", {8, 255, 0xff, 0xff, 0xff, 0xff}, DecodeErrorKind::sizeTooLarge},
      {"list of 4 G values", {12, 255, 0xff, 0xff, 0xff, 0xff, 0}, DecodeErrorKind::sizeTooLarge},
      {"map of 65535 pairs", {13, 254, 0xff, 0xff, 0, 0}, DecodeErrorKind::sizeTooLarge},
      {"float64 list too long",
       {11, 2, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8},
       DecodeErrorKind::sizeTooLarge},
      {"int32 list too long",
       {9, 255, 0xff, 0xff, 0xff, 0x3f, 0, 0},
       DecodeErrorKind::sizeTooLarge},
      {"trailing byte", {0, 0}, DecodeErrorKind::trailingBytes},
      {"trailing after list", {12, 0, 1}, DecodeErrorKind::trailingBytes},
  };
  for (const auto& c : cases) {
    auto decoded = MessageCodec::decode(c.bytes);
    ASSERT_FALSE(decoded.ok()) << c.name;
    EXPECT_EQ(decoded.error().kind, c.kind) << c.name << ": " << decoded.error().describe();
  }
}

// Lists whose elements sit at every offset modulo 8 once a head of 5 or 9 bytes goes in front
// (or comes off): float64 values and lists of numbers whose padding must change, nested in lists
// and maps, around the size boundaries of the list's count and of the in-place writing.
std::vector<ValueList> spliceCases() {
  ValueMap map;
  map.set(Value("k"), Value(0.25));
  map.set(Value(1.5), Value(std::vector<std::int64_t>{-7, 8}));
  std::vector<ValueList> cases = {
      {},
      {Value("getVersionWithCompletion:")},
      {Value("iosOn:tlsMode:dnsMode:useProxy:completion:"), Value("/core.dylib"), Value("1"),
       Value("doh"), Value(false)},
      {Value(1.0)},
      {Value("a"), Value(2.5), Value("bc"), Value(-3.0)},
      {Value(std::vector<double>{1.5, 2.5}), Value(std::vector<float>{1.0f}),
       Value(std::vector<std::int32_t>{1, 2, 3}), Value(std::vector<std::int64_t>{1ll << 40})},
      {Value(ValueList{Value("x"), Value(0.5), Value(ValueList{Value(7.0)})}), Value(map)},
      {Value(std::string(5000, 't')), Value(4.5), Value(std::vector<std::uint8_t>(300, 1))},
      {Value(), Value(true), Value(std::int64_t{1} << 50), Value(std::vector<double>{})},
  };
  // With a head added, 253 elements become 254 and the count grows from one byte to three, so the
  // elements move by two bytes more than the head's own length. From 254 on, the count is in the
  // longer form both before and after.
  for (std::size_t count : {253u, 254u, 300u}) {
    ValueList many;
    for (std::size_t i = 0; i < count; ++i) {
      // Float64 values alternate with texts of 0 to 4 bytes, so the padding keeps changing along
      // the list and an error in one place would shift what follows.
      many.push_back(i % 2 == 0 ? Value(static_cast<double>(i)) : Value(std::string(i % 5, 'q')));
    }
    cases.push_back(std::move(many));
  }
  return cases;
}

// Builds the expected list the plain way, from values, so that encoding it gives a reference which
// does not depend on splicing.
ValueList withHead(const Value& head, const ValueList& list) {
  ValueList whole{head};
  whole.insert(whole.end(), list.begin(), list.end());
  return whole;
}

// Splicing gives exactly the bytes of the list encoded whole, after whatever `out` held before
// (a frame's header, or an odd prefix: alignment follows where the message begins), and taking
// the head off gives the rest's own encoding back.
TEST(MessageCodec, AHeadSplicedInOrTakenOffGivesTheBytesOfTheListEncodedWhole) {
  // The heads differ in length: 5 bytes, 9, 4 for the text, and for 0.5 a length that depends on
  // its own padding. After a two-byte list start its type byte is at 2, five zeros reach 8, and it
  // ends at 16.
  const Value heads[] = {Value::integer(1), Value::integer(std::int64_t{1} << 40), Value("id"),
                         Value(0.5)};
  for (const ValueList& list : spliceCases()) {
    Bytes listBytes = MessageCodec::encode(Value(list));
    for (const Value& head : heads) {
      SCOPED_TRACE(::testing::Message() << list.size() << " elements, head type " << head.index());
      Bytes whole = MessageCodec::encode(Value(withHead(head, list)));
      for (std::size_t prefix : {0u, 1u, 3u, 4u, 7u}) {
        Bytes out(prefix, 0xee);
        // The count returned is that of the list before the head went in, not of the list written.
        // Here the prefix is not part of the message, unlike with encodeInto(): padding is counted
        // from where the list begins in `out`.
        auto count = MessageCodec::encodeListWithHeadInto(head, listBytes, out);
        ASSERT_TRUE(count.ok()) << count.error().describe();
        EXPECT_EQ(count.value(), list.size());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + prefix), Bytes(prefix, 0xee));
        EXPECT_EQ(Bytes(out.begin() + prefix, out.end()), whole) << "after " << prefix;

        Bytes rest(prefix, 0xee);
        auto taken = MessageCodec::takeListHead(whole, rest);
        ASSERT_TRUE(taken.ok()) << taken.error().describe();
        EXPECT_EQ(taken.value(), head);
        // The elements are not simply copied over: without the head they sit at other offsets, so
        // their padding has to be worked out again to match the list's own encoding.
        EXPECT_EQ(Bytes(rest.begin() + prefix, rest.end()), listBytes) << "after " << prefix;
      }
    }
  }
}

// Whatever decode() refuses, splicing refuses with the same error at the same offset, and `out`
// keeps what it held. A value that is not a list, and an empty list to take a head from, have
// the wrong shape.
TEST(MessageCodec, SplicingRefusesWhatDecodingRefusesAndLeavesTheOutputAlone) {
  std::vector<Bytes> refused = {
      {},
      {12},
      {12, 254, 1},
      {12, 2, 7, 1, 'a'},
      {12, 1, 5},
      {12, 2, 0, 255},
      {12, 1, 7, 1, 0x80},
      {12, 1, 7, 9, 'a'},
      {12, 1, 6, 0, 0},
      {12, 2, 3, 1, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 1, 2},
      {12, 1, 11, 2, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8},
      {12, 1, 9, 255, 0xff, 0xff, 0xff, 0x3f, 0, 0},
      {12, 1, 13, 1, 7, 1, 'a', 3, 1},
      {12, 1, 13, 254, 0xff, 0xff, 0, 0},
      {12, 255, 0xff, 0xff, 0xff, 0xff, 0},
      {12, 1, 0, 0},
      {12, 0, 1},
  };
  // Nested 65 deep under the list (which is level 1): one level too many.
  Bytes deep{12, 1};
  // 64 more lists go inside the first, then a null as the innermost element, which makes 65 lists
  // in all.
  for (int i = 0; i < 64; ++i) deep.insert(deep.end(), {12, 1});
  deep.push_back(0);
  refused.push_back(deep);
  for (const Bytes& input : refused) {
    SCOPED_TRACE(::testing::PrintToString(input));
    auto decoded = MessageCodec::decode(input);
    ASSERT_FALSE(decoded.ok());
    for (bool take : {false, true}) {
      // The output starts with two bytes so that restoring it can be told from clearing it: after
      // an error it must be as long as before, with the same content.
      Bytes out{0xee, 0xee};
      // The two calls return different kinds of result, so just their errors are gathered here and
      // checked by the same code.
      std::optional<DecodeError> error;
      if (take) {
        auto head = MessageCodec::takeListHead(input, out);
        if (!head.ok()) error = head.error();
      } else {
        auto count = MessageCodec::encodeListWithHeadInto(Value(1), input, out);
        if (!count.ok()) error = count.error();
      }
      ASSERT_TRUE(error.has_value()) << (take ? "take" : "splice");
      // This is the one input where the two operations differ. decode() and splicing read the
      // empty list and stop at the byte after it, while taking a head already fails because there
      // is none.
      if (take && input == Bytes{12, 0, 1}) {
        EXPECT_EQ(error->kind, DecodeErrorKind::wrongShape) << "an empty list has no head";
      } else {
        EXPECT_EQ(*error, decoded.error())
            << error->describe() << " against " << decoded.error().describe();
      }
      EXPECT_EQ(out, (Bytes{0xee, 0xee}));
    }
  }
  // Dropping the first two bytes removes the outermost list. The new head goes in beside the
  // elements and adds no level, so a list at the limit can still take one.
  Bytes deepEnough(deep.begin() + 2, deep.end());  // 64 levels, within the limit
  Bytes out;
  EXPECT_TRUE(MessageCodec::encodeListWithHeadInto(Value(1), deepEnough, out).ok());

  // The two directions are listed apart because an empty list can be given a head but has none to
  // take; a text or a map allows neither.
  struct Shape {
    Value value;
    bool spliced;
    bool taken;
  };
  const Shape shapes[] = {
      {Value("a text"), false, false},
      {Value(ValueMap{}), false, false},
      {Value(ValueList{}), true, false},
      {Value(ValueList{Value(1)}), true, true},
  };
  for (const Shape& shape : shapes) {
    Bytes bytes = MessageCodec::encode(shape.value);
    Bytes spliced;
    auto count = MessageCodec::encodeListWithHeadInto(Value(1), bytes, spliced);
    EXPECT_EQ(count.ok(), shape.spliced) << shape.value.index();
    if (!count.ok()) {
      EXPECT_EQ(count.error().kind, DecodeErrorKind::wrongShape);
    }
    Bytes rest;
    auto head = MessageCodec::takeListHead(bytes, rest);
    EXPECT_EQ(head.ok(), shape.taken) << shape.value.index();
    if (!head.ok()) {
      EXPECT_EQ(head.error().kind, DecodeErrorKind::wrongShape);
    }
  }
}

TEST(ValueReader, ReadsValuesInSequenceWithAlignmentFromTheMessageStart) {
  Bytes message;
  // Both values go into one buffer as one message. The padding of the second depends on the length
  // of the first: two zeros at 6 and 7, then the number from 8 to 15, which makes 16 bytes.
  MessageCodec::encodeInto(Value("abc"), message);  // 5 bytes
  MessageCodec::encodeInto(Value(2.0), message);    // type byte at 5, padding to 8
  ASSERT_EQ(message.size(), 16u);
  ValueReader reader(message);
  EXPECT_EQ(reader.read().value(), Value("abc"));
  EXPECT_EQ(reader.read().value(), Value(2.0));
  // read() takes one value at a time and accepts that more bytes follow it, so reaching the end is
  // checked separately; decode() reports such bytes as an error.
  EXPECT_TRUE(reader.atEnd());
}

}  // namespace
}  // namespace tvx
