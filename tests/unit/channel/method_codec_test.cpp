/*
 * Pins the byte layout of method calls and their replies, and the error kind reported for each
 * malformed input. A call is a text value for the name followed by one value for the arguments. A
 * reply is empty for not implemented, or starts with 0 for success or 1 for an error, with the
 * values after it. Most checks compare against literal bytes, so a change in the wire format shows
 * up here.
 */
#include "channel/method_codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tvx {
namespace {

using ::testing::ElementsAreArray;

TEST(MethodCodec, CallRoundTripsAndNullArgumentsAreAbsent) {
  MethodCall withMap{"set_hive", Value(ValueMap{{Value("ip"), Value("10.0.0.1")}})};
  auto decoded = MethodCodec::decodeCall(MethodCodec::encodeCall(withMap));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.value(), withMap);

  MethodCall bare{"off", std::nullopt};
  Bytes bytes = MethodCodec::encodeCall(bare);
  // Absent arguments still take a byte: the text is 7, its length 3 and the letters, and the final
  // 0 is the null.
  EXPECT_THAT(bytes, ElementsAreArray(Bytes{7, 3, 'o', 'f', 'f', 0}));
  EXPECT_EQ(MethodCodec::decodeCall(bytes).value(), bare);
}

TEST(MethodCodec, CallAlignmentCountsFromTheMethodName) {
  // "ab" takes bytes 0..3, the float's type byte is at 4, its payload at 8.
  MethodCall call{"ab", Value(0.5)};
  Bytes bytes = MethodCodec::encodeCall(call);
  // Four bytes of name, the type byte, three of padding and eight of payload make 16. Aligning
  // from the start of the arguments instead would put seven bytes of padding after the type byte
  // and give 20.
  EXPECT_EQ(bytes.size(), 16u);
  EXPECT_EQ(bytes[4], 6);
  EXPECT_EQ(MethodCodec::decodeCall(bytes).value(), call);
}

TEST(MethodCodec, RejectsMalformedCalls) {
  struct Case {
    const char* name;
    Bytes bytes;
    DecodeErrorKind kind;
  };
  // A name alone is truncated, since a call without arguments must carry an explicit null. One
  // value beyond the arguments is refused rather than ignored.
  const Case cases[] = {
      {"empty", {}, DecodeErrorKind::truncated},
      {"name is not text", {3, 1, 0, 0, 0, 0}, DecodeErrorKind::wrongShape},
      {"arguments missing", {7, 1, 'x'}, DecodeErrorKind::truncated},
      {"extra value", {7, 1, 'x', 0, 0}, DecodeErrorKind::trailingBytes},
      {"bad name text", {7, 1, 0xff, 0}, DecodeErrorKind::invalidUtf8},
  };
  for (const auto& c : cases) {
    auto decoded = MethodCodec::decodeCall(c.bytes);
    ASSERT_FALSE(decoded.ok()) << c.name;
    EXPECT_EQ(decoded.error().kind, c.kind) << c.name;
  }
}

TEST(MethodCodec, FourReplyEnvelopes) {
  struct Case {
    const char* name;
    MethodReply reply;
    Bytes bytes;
  };
  const Case cases[] = {
      {"success without value", SuccessReply{}, {0, 0}},
      {"success with text", SuccessReply{Value("v")}, {0, 7, 1, 'v'}},
      {"success with bool", SuccessReply{Value(true)}, {0, 1}},
      {"error with message and details",
       ChannelError{"E", "m", Value("d")},
       {1, 7, 1, 'E', 7, 1, 'm', 7, 1, 'd'}},
      {"error with neither", ChannelError{"E", std::nullopt, std::nullopt}, {1, 7, 1, 'E', 0, 0}},
      {"not implemented", NotImplementedReply{}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(MethodCodec::encodeReply(c.reply), ElementsAreArray(c.bytes)) << c.name;
    // Decodes the literal bytes, not the encoder's output, so that matching mistakes in encoder
    // and decoder cannot cancel out.
    auto decoded = MethodCodec::decodeReply(c.bytes);
    ASSERT_TRUE(decoded.ok()) << c.name;
    EXPECT_EQ(decoded.value(), c.reply) << c.name;
  }
}

TEST(MethodCodec, ErrorReplyAcceptsAndIgnoresAFourthValue) {
  // The values are the code "E", a null message, the details "d" and the extra text "stack", which
  // leaves no trace in the decoded error.
  Bytes bytes{1, 7, 1, 'E', 0, 7, 1, 'd', 7, 5, 's', 't', 'a', 'c', 'k'};
  auto decoded = MethodCodec::decodeReply(bytes);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.value(), (MethodReply{ChannelError{"E", std::nullopt, Value("d")}}));

  // A fifth value is one too many.
  bytes.insert(bytes.end(), {0});
  auto fifth = MethodCodec::decodeReply(bytes);
  ASSERT_FALSE(fifth.ok());
  EXPECT_EQ(fifth.error().kind, DecodeErrorKind::trailingBytes);
}

TEST(MethodCodec, RejectsMalformedReplies) {
  struct Case {
    const char* name;
    Bytes bytes;
    DecodeErrorKind kind;
  };
  // Null is accepted for an error's message and details but not for its code, and null details
  // must still be written out: leaving them off is truncated.
  const Case cases[] = {
      {"unknown envelope", {2, 0}, DecodeErrorKind::wrongShape},
      {"success without value", {0}, DecodeErrorKind::truncated},
      {"success with two values", {0, 0, 0}, DecodeErrorKind::trailingBytes},
      {"error code not text", {1, 0, 0, 0}, DecodeErrorKind::wrongShape},
      {"error message a number", {1, 7, 1, 'E', 3, 0, 0, 0, 0, 0}, DecodeErrorKind::wrongShape},
      {"error without details", {1, 7, 1, 'E', 0}, DecodeErrorKind::truncated},
  };
  for (const auto& c : cases) {
    auto decoded = MethodCodec::decodeReply(c.bytes);
    ASSERT_FALSE(decoded.ok()) << c.name;
    EXPECT_EQ(decoded.error().kind, c.kind) << c.name;
  }
}

}  // namespace
}  // namespace tvx
