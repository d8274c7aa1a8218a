// The frames of both sockets: the length prefix and the message id.

#include "channel/frame.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>

#include "fakes/value_printer.h"

namespace tvx {
namespace {

TEST(FrameTest, TheLengthIsFourBytesLittleEndian) {
  struct Case {
    std::uint32_t size;
    std::array<std::uint8_t, Frame::kHeaderSize> header;
  };
  // The largest sizes show that neither function enforces the limit: kMaxBodySize + 1 and
  // 0xffffffff pass through unchanged. 0x01020304 has four different bytes, so any other byte
  // order than 4, 3, 2, 1 would show.
  const Case cases[] = {
      {0, {0, 0, 0, 0}},
      {1, {1, 0, 0, 0}},
      {255, {255, 0, 0, 0}},
      {256, {0, 1, 0, 0}},
      {0x01020304, {4, 3, 2, 1}},
      {Frame::kMaxBodySize, {0, 0, 0, 1}},
      {Frame::kMaxBodySize + 1, {1, 0, 0, 1}},
      {0xffffffffu, {255, 255, 255, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::array<std::uint8_t, Frame::kHeaderSize> written{};
    Frame::putHeader(c.size, written.data());
    EXPECT_EQ(written, c.header);
    // Reads the table's bytes, not the ones just written, so reading is judged on its own even
    // when writing has failed.
    EXPECT_EQ(Frame::bodySize(c.header.data()), c.size);
  }
}

TEST(FrameTest, AFrameIsTheLengthThenTheBody) {
  EXPECT_EQ(Frame::around(Bytes{}), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(Frame::around(Bytes{7, 8, 9}), (Bytes{3, 0, 0, 0, 7, 8, 9}));
  // 70000 is 0x011170, so the length needs its third byte: the header is 0x70, 0x11, 1, 0.
  Bytes large(70000, 0xAB);
  Bytes framed = Frame::around(large);
  ASSERT_EQ(framed.size(), large.size() + 4);
  EXPECT_EQ(Frame::bodySize(framed.data()), 70000u);
  EXPECT_EQ(Bytes(framed.begin() + 4, framed.end()), large);

  // A value's frame holds the value encoded on its own: a float list is aligned from the body's
  // start, not from the frame's.
  Value value(ValueList{Value("x"), Value(std::vector<double>{1.5})});
  // In the body the float list's type byte is at 5 and its count at 6, so one zero pads the number
  // to 8. In the frame the same number begins at 12, which is no multiple of 8.
  Bytes body = MessageCodec::encode(value);
  Bytes frame = Frame::of(value);
  EXPECT_EQ(Bytes(frame.begin() + 4, frame.end()), body);
  EXPECT_EQ(MessageCodec::decode(ByteView(frame).subspan(4)).value(), value);
}

TEST(FrameTest, AMessageIdIsAnIntegerOfEitherWidth) {
  struct Case {
    const char* what;
    Value value;
    std::optional<std::int64_t> id;
  };
  const Case cases[] = {
      {"int32", Value(std::int32_t{7}), 7},
      {"int32 zero", Value(std::int32_t{0}), 0},
      {"int32 min", Value(std::numeric_limits<std::int32_t>::min()),
       std::numeric_limits<std::int32_t>::min()},
      {"int64", Value(std::int64_t{1} << 40), std::int64_t{1} << 40},
      {"int64 min", Value(std::numeric_limits<std::int64_t>::min()),
       std::numeric_limits<std::int64_t>::min()},
      {"int64 that would fit 32 bits", Value(std::int64_t{5}), 5},
      {"text", Value("1"), std::nullopt},
      {"float", Value(1.0), std::nullopt},
      {"bool", Value(true), std::nullopt},
      {"null", Value(), std::nullopt},
      {"list", Value(ValueList{Value(1)}), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Frame::messageId(c.value), c.id) << c.what;
    // Through the codec, as a frame carries it.
    auto decoded = MessageCodec::decode(MessageCodec::encode(c.value));
    ASSERT_TRUE(decoded.ok()) << c.what;
    // The int64 5 is written as an int32 and comes back as one, so the id has to be the same
    // whichever width holds it.
    EXPECT_EQ(Frame::messageId(decoded.value()), c.id) << c.what;
  }
}

}  // namespace
}  // namespace tvx
