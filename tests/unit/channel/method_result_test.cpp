#include "channel/method_result.h"

#include <gtest/gtest.h>

#include "fakes/recording_result.h"

namespace tvx {
namespace {

using testing::RecordingResult;

// The base checks nothing: every answer reaches the hooks, so a guard that lets a second answer
// through (a PendingCall whose exchange failed) is seen by a recording result.
TEST(MethodResult, EveryAnswerReachesTheHooks) {
  RecordingResult record;
  auto result = record.result();
  result->success();
  result->error("E", "m");
  result->notImplemented();
  EXPECT_EQ(record.replies(),
            (std::vector<MethodReply>{SuccessReply{}, ChannelError{"E", "m", std::nullopt},
                                      NotImplementedReply{}}));
}

TEST(MethodResult, TextLiteralIsATextNotABool) {
  RecordingResult record;
  record.result()->success("true");
  EXPECT_EQ(*record.reply(), (MethodReply{SuccessReply{Value("true")}}));
}

}  // namespace
}  // namespace tvx
