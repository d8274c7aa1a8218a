// The measure that holds a frame's values to a small multiple of its bytes, against what
// decoding really takes.

#include "engine/decoded_size.h"

#include <gtest/gtest.h>

#include <string>

#include "channel/method_codec.h"

namespace tvx::sim {
namespace {

Bytes nullList(std::size_t count) {
  Bytes list;
  MessageCodec::encodeListStartInto(count, list);
  list.resize(list.size() + count, 0);
  return list;
}

// A map of `count` pairs of distinct int32 keys and null values.
Bytes intMap(std::size_t count) {
  Bytes map{13, 255, 0, 0, 0, 0};
  for (int k = 0; k < 4; ++k) map[2 + k] = static_cast<std::uint8_t>(count >> (8 * k));
  for (std::size_t i = 0; i < count; ++i) {
    map.push_back(3);
    for (int k = 0; k < 4; ++k) map.push_back(static_cast<std::uint8_t>(i >> (8 * k)));
    map.push_back(0);
  }
  return map;
}

Bytes call(const std::string& method, const Bytes& arguments) {
  Bytes out = MessageCodec::encode(Value(method));
  out.insert(out.end(), arguments.begin(), arguments.end());
  return out;
}

TEST(DecodedSize, ValuesManyTimesTheirBytesAreOverAndLargeTextsAreNot) {
  const std::size_t kMiB = 1024 * 1024;
  struct Case {
    const char* what;
    Bytes message;
    std::size_t limit;
    bool over;
  };
  Bytes rules = MessageCodec::encode(Value(ValueMap{
      {Value("rules"), Value(std::string(4 * kMiB, 'r'))}, {Value("app"), Value("tarvenix")}}));
  Bytes nested;
  for (int i = 0; i < 40; ++i) MessageCodec::encodeListStartInto(1, nested);
  nested.push_back(0);
  const Case cases[] = {
      {"a small call",
       call("set_rules", MessageCodec::encode(Value(ValueMap{{Value("rules"), Value(".*")}}))),
       DecodedSize::limitFor(40), false},
      {"a text of 4 MiB in a map", call("set_rules", rules), DecodedSize::limitFor(rules.size()),
       false},
      {"an int32 list of a million", MessageCodec::encode(Value(std::vector<std::int32_t>(kMiB))),
       DecodedSize::limitFor(4 * kMiB), false},
      {"a million nulls", nullList(kMiB), DecodedSize::limitFor(kMiB), true},
      {"a million nulls as a call's arguments", call("print", nullList(kMiB)),
       DecodedSize::limitFor(kMiB), true},
      {"a map of 200,000 pairs", intMap(200000), DecodedSize::limitFor(6 * 200000), true},
      {"nested lists within the floor", nested, DecodedSize::limitFor(nested.size()), false},
      // What the method codec never decodes does not count: after a name that is not a text,
      // and after the arguments.
      {"a call named by a number",
       [kMiB] {
         Bytes out{3, 1, 0, 0, 0};
         Bytes list = nullList(kMiB);
         out.insert(out.end(), list.begin(), list.end());
         return out;
       }(),
       DecodedSize::limitFor(kMiB), false},
      {"a million nulls after the arguments",
       [kMiB] {
         Bytes out = call("print", MessageCodec::encode(Value()));
         Bytes list = nullList(kMiB);
         out.insert(out.end(), list.begin(), list.end());
         return out;
       }(),
       DecodedSize::limitFor(kMiB), false},
      // Malformed before the limit: the decoder says what is wrong.
      {"a list that claims more than it holds", Bytes{12, 255, 0, 0, 0, 1, 0, 0},
       DecodedSize::limitFor(8), false},
      {"an unknown type byte", Bytes{5, 0, 0}, DecodedSize::limitFor(3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodedSize::callOver(c.message, c.limit), c.over) << c.what;
  }
  EXPECT_TRUE(DecodedSize::over(nullList(kMiB), DecodedSize::limitFor(kMiB)));
  EXPECT_FALSE(DecodedSize::over(MessageCodec::encode(Value(std::string(kMiB, 'x'))),
                                 DecodedSize::limitFor(kMiB)));
}

// What the measure lets through really decodes within it: the largest list of nulls under the
// limit of a 1 MiB frame, decoded, takes no more than the measure says.
TEST(DecodedSize, TheMeasureIsNotBelowWhatDecodingTakes) {
  const std::size_t limit = DecodedSize::limitFor(1024 * 1024);
  std::size_t count = limit / (2 * sizeof(Value)) - 1;
  Bytes list = nullList(count);
  ASSERT_FALSE(DecodedSize::over(list, limit));
  auto decoded = MessageCodec::decode(list);
  ASSERT_TRUE(decoded.ok());
  const auto& values = *decoded.value().getIf<ValueList>();
  EXPECT_EQ(values.size(), count);
  EXPECT_LE(sizeof(Value) + values.capacity() * sizeof(Value), limit);
  EXPECT_TRUE(DecodedSize::over(nullList(count + 2), limit));
}

}  // namespace
}  // namespace tvx::sim
