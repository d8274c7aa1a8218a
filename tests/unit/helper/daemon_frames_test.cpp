// The helper daemon's reading of frame bodies into requests (cutting the stream into frames is
// FrameReader's, tested with the channel library).

#include <gtest/gtest.h>

#include "fakes/value_printer.h"
#include "operation_table.h"
#include "request.h"

namespace tvx::daemon {
namespace {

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
