#include "channel/method_result.h"

#include <gtest/gtest.h>

#include "fakes/recording_result.h"

namespace tvx {
namespace {

using testing::RecordingResult;

TEST(MethodResult, DeliversOnlyTheFirstAnswerAndReportsTheSecond) {
  struct Case {
    const char* name;
    void (*first)(MethodResult&);
    MethodReply expected;
  };
  const Case cases[] = {
      {"absent", [](MethodResult& r) { r.success(); }, SuccessReply{}},
      {"text", [](MethodResult& r) { r.success("v"); }, SuccessReply{Value("v")}},
      {"bool", [](MethodResult& r) { r.success(false); }, SuccessReply{Value(false)}},
      {"error", [](MethodResult& r) { r.error("E", "m"); },
       ChannelError{"E", "m", std::nullopt}},
      {"not implemented", [](MethodResult& r) { r.notImplemented(); }, NotImplementedReply{}},
  };
  for (const auto& c : cases) {
    RecordingResult result;
    EXPECT_FALSE(result.answered());
    c.first(result);
    EXPECT_TRUE(result.answered());
    ::testing::internal::CaptureStderr();
    result.error("LATE", std::nullopt);
    result.success();
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(result.count(), 1u) << c.name;
    EXPECT_EQ(*result.reply(), c.expected) << c.name;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << c.name << ": " << err;
  }
}

TEST(MethodResult, TextLiteralIsATextNotABool) {
  RecordingResult result;
  result.success("true");
  EXPECT_EQ(*result.reply(), (MethodReply{SuccessReply{Value("true")}}));
}

}  // namespace
}  // namespace tvx
