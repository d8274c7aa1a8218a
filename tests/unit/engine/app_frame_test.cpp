/*
 * Checks how app frames are turned into bytes and back. A frame is a length header followed by one
 * encoded list whose first text names the kind. The tests encode typed bodies, strip the header
 * and decode the rest, or build lists by hand to reach the refusals. Decoding reports failure
 * through its result, with a message that says what is wrong.
 */
#include "engine/app_frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tvx::sim {
namespace {

using ::testing::HasSubstr;
using Kind = WindowServerEvent::Kind;

// The decoder takes the body alone, so the header is cut off first. The frame must hold at least
// kHeaderSize bytes, or the range would start past its end.
Bytes bodyOf(const Bytes& frame) {
  return Bytes(frame.begin() + Frame::kHeaderSize, frame.end());
}

Bytes encodeValue(ValueList list) {
  return MessageCodec::encode(Value(std::move(list)));
}

TEST(AppFrame, EveryFrameSurvivesEncodingAndDecoding) {
  // The ids include 2^40, which does not fit in 32 bits, and a negative one. Empty messages must
  // come back empty, and an open-url event without a URL must stay distinct from one with text.
  const AppFrameBody cases[] = {
      CallFrame{7, "com.tarvenix.app/vpn", Bytes{7, 5, 'p', 'r', 'i', 'n', 't', 0}},
      CallFrame{std::int64_t{1} << 40, "c", Bytes{}},
      ReplyFrame{-3, Bytes{0, 0}},
      ReplyFrame{9, Bytes{}},
      EventFrame{{Kind::quit, std::nullopt}},
      EventFrame{{Kind::reopen, std::nullopt}},
      EventFrame{{Kind::closeWindows, std::nullopt}},
      EventFrame{{Kind::openURL, "https://tarvenix.com/a"}},
      EventFrame{{Kind::openURL, std::nullopt}},
  };
  for (const auto& body : cases) {
    Bytes frame = AppFrame::encode(body);
    EXPECT_EQ(Frame::bodySize(frame.data()), frame.size() - Frame::kHeaderSize);
    auto decoded = AppFrame::decode(bodyOf(frame));
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(decoded.value(), body);
  }
}

TEST(AppFrame, TheWireFormIsAListNamedByItsFirstText) {
  // Length 17 (little-endian), then list(3): text "reply", int32 1, byte list {AB}.
  Bytes expected{17, 0, 0, 0, 12, 3, 7, 5, 'r', 'e', 'p', 'l', 'y', 3, 1, 0, 0, 0, 8, 1, 0xAB};
  EXPECT_EQ(AppFrame::encode(ReplyFrame{1, Bytes{0xAB}}), expected);
  // Only the last header byte is set, so the size is 1 << 24. Reading the bytes in the opposite
  // order would give 1.
  std::uint8_t header[4] = {0x00, 0x00, 0x00, 0x01};
  EXPECT_EQ(Frame::bodySize(header), 0x01000000u);
}

TEST(AppFrame, RefusesBodiesOfTheWrongShape) {
  // Each row pairs a body with a fragment of its error. An id must be an integer: the text "1" and
  // the double 1.0 are both refused. A quit event refuses even a null argument, because arguments
  // are counted whatever their value.
  const std::pair<Bytes, const char*> cases[] = {
      {Bytes{}, "does not decode"},
      {Bytes{5}, "does not decode"},
      {Bytes{12, 1, 7, 4, 'c', 'a', 'l', 'l', 0xFF}, "does not decode"},  // trailing byte
      {MessageCodec::encode(Value("call")), "not a non-empty list"},
      {encodeValue({}), "not a non-empty list"},
      {encodeValue({Value(1)}), "does not start with a text"},
      {encodeValue({Value("hello")}), "unknown frame kind"},
      {encodeValue({Value("call"), Value(1), Value("c")}), "needs id, channel and message"},
      {encodeValue({Value("call"), Value("1"), Value("c"), Value(Bytes{})}), "wrong type"},
      {encodeValue({Value("call"), Value(1.0), Value("c"), Value(Bytes{})}), "wrong type"},
      {encodeValue({Value("call"), Value(1), Value(2), Value(Bytes{})}), "wrong type"},
      {encodeValue({Value("call"), Value(1), Value("c"), Value("not bytes")}), "wrong type"},
      {encodeValue({Value("reply"), Value(1)}), "needs id and reply"},
      {encodeValue({Value("reply"), Value(1), Value()}), "wrong type"},
      {encodeValue({Value("event")}), "without a name"},
      {encodeValue({Value("event"), Value(3)}), "without a name"},
      {encodeValue({Value("event"), Value("explode")}), "unknown event"},
      {encodeValue({Value("event"), Value("quit"), Value()}), "takes no arguments"},
      {encodeValue({Value("event"), Value("open-url")}), "exactly one argument"},
      {encodeValue({Value("event"), Value("open-url"), Value(5)}), "neither text nor null"},
      {encodeValue({Value("event"), Value("open-url"), Value("a"), Value("b")}),
       "exactly one argument"},
  };
  for (const auto& [body, expected] : cases) {
    auto decoded = AppFrame::decode(body);
    ASSERT_FALSE(decoded.ok()) << expected;
    EXPECT_THAT(decoded.error(), HasSubstr(expected));
  }
}

TEST(AppFrame, AcceptsSixtyFourBitIds) {
  // The id -(2^50) needs the 64-bit integer form, while the wire test above has id 1 as an int32.
  // The decoder has to take both widths.
  auto decoded = AppFrame::decode(
      encodeValue({Value("reply"), Value(std::int64_t{-(std::int64_t{1} << 50)}), Value(Bytes{})}));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(std::get<ReplyFrame>(decoded.value()).id, -(std::int64_t{1} << 50));
}

}  // namespace
}  // namespace tvx::sim
