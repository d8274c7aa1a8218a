// The helper daemon's cutting of its byte stream into frames and of frames into requests.

#include <gtest/gtest.h>

#include "fakes/value_printer.h"
#include "frame_reader.h"
#include "operation_table.h"
#include "request.h"

namespace tvx::daemon {
namespace {

std::vector<std::uint8_t> bytesOf(const ValueList& values) {
  return makeFrame(MessageCodec::encode(Value(values)));
}

TEST(FrameReaderTest, FramesArriveWhateverTheStreamIsCutInto) {
  std::vector<std::uint8_t> stream = bytesOf({Value(1), Value("getVersionWithCompletion:")});
  std::vector<std::uint8_t> second = bytesOf({Value(2), Value("iosOff:completion:"), Value("/c")});
  stream.insert(stream.end(), second.begin(), second.end());
  std::vector<std::uint8_t> empty = makeFrame({});
  stream.insert(stream.end(), empty.begin(), empty.end());

  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{7}, stream.size()}) {
    SCOPED_TRACE(chunk);
    FrameReader reader;
    std::vector<std::vector<std::uint8_t>> frames;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      reader.append(stream.data() + at, std::min(chunk, stream.size() - at));
      std::vector<std::uint8_t> body;
      while (reader.next(body) == FrameReader::Status::frame) frames.push_back(body);
    }
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(makeFrame(frames[1]), second);
    EXPECT_TRUE(frames[2].empty());
  }
}

TEST(FrameReaderTest, LengthOverSixteenMebibytesIsRefusedBeforeTheBody) {
  struct Case {
    std::uint32_t length;
    FrameReader::Status status;
  };
  for (Case c : {Case{FrameReader::kMaxFrame, FrameReader::Status::needMore},
                 Case{FrameReader::kMaxFrame + 1, FrameReader::Status::tooLarge},
                 Case{0xffffffffu, FrameReader::Status::tooLarge}}) {
    std::uint8_t header[4] = {
        static_cast<std::uint8_t>(c.length), static_cast<std::uint8_t>(c.length >> 8),
        static_cast<std::uint8_t>(c.length >> 16), static_cast<std::uint8_t>(c.length >> 24)};
    FrameReader reader;
    reader.append(header, 4);
    std::vector<std::uint8_t> body;
    EXPECT_EQ(reader.next(body), c.status) << c.length;
  }
}

TEST(RequestTest, ShapesTable) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> body;
    bool ok;
  };
  auto encode = [](const Value& v) { return MessageCodec::encode(v); };
  const Case cases[] = {
      {"request", encode(Value(ValueList{Value(3), Value("iosOff:completion:"), Value("/c")})),
       true},
      {"64-bit id", encode(Value(ValueList{Value(std::int64_t{1} << 40), Value("exitHelper")})),
       true},
      {"text", encode(Value("exitHelper")), false},
      {"map", encode(Value(ValueMap{})), false},
      {"list of one", encode(Value(ValueList{Value(1)})), false},
      {"id as text", encode(Value(ValueList{Value("1"), Value("exitHelper")})), false},
      {"id as float", encode(Value(ValueList{Value(1.0), Value("exitHelper")})), false},
      {"operation as number", encode(Value(ValueList{Value(1), Value(2)})), false},
      {"does not decode", {12, 2, 3, 1, 0, 0, 0, 7, 200}, false},
  };
  for (const Case& c : cases) {
    auto request = parseRequest(c.body);
    EXPECT_EQ(request.ok(), c.ok) << c.name;
  }
  auto request = parseRequest(cases[0].body);
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(request.value().id, 3);
  EXPECT_EQ(request.value().operation, "iosOff:completion:");
  EXPECT_EQ(request.value().arguments, ValueList{Value("/c")});
}

TEST(OperationTableTest, ArgumentsMustMatchExactly) {
  const OperationShape* on = findOperation("iosOn:tlsMode:dnsMode:useProxy:completion:");
  ASSERT_NE(on, nullptr);
  EXPECT_TRUE(argumentsMatch(*on, {Value("/c"), Value("0"), Value(""), Value(false)}));
  EXPECT_FALSE(argumentsMatch(*on, {Value("/c"), Value("0"), Value(""), Value("false")}));
  EXPECT_FALSE(argumentsMatch(*on, {Value("/c"), Value("0"), Value("")}));
  const OperationShape* update = findOperation("inAppUpdateWithPath:processID:reply:");
  ASSERT_NE(update, nullptr);
  EXPECT_TRUE(argumentsMatch(*update, {Value("/i"), Value(std::int32_t{-1})}));
  EXPECT_FALSE(argumentsMatch(*update, {Value("/i"), Value(std::int64_t{1} << 33)}));
  EXPECT_EQ(findOperation("iosOn"), nullptr) << "only the full name";
  EXPECT_EQ(findOperation("setToken:app:uid:token:device:version:completion:")->secrets, "..ss");
}

}  // namespace
}  // namespace tvx::daemon
