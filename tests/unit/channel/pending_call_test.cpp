#include "channel/pending_call.h"

#include <gtest/gtest.h>

#include "fakes/manual_main_queue.h"
#include "fakes/recording_result.h"

namespace tvx {
namespace {

using testing::ManualMainQueue;
using testing::RecordingResult;

void timeLimitAnswer(MethodResult& r) {
  r.success(false);
}
void completionAnswer(MethodResult& r) {
  r.success(true);
}

class PendingCallTest : public ::testing::Test {
 protected:
  // Starts a 5-second call whose callee keeps its completion for the test to run.
  void startWithStoredCompletion() {
    PendingCall::start(
        queue, 5, result->result(), [this](const auto& pending) { stored = pending; },
        timeLimitAnswer);
  }

  ManualMainQueue queue;
  std::shared_ptr<RecordingResult> result = std::make_shared<RecordingResult>();
  std::shared_ptr<PendingCall> stored;
};

TEST_F(PendingCallTest, TimeLimitAnswersAtFiveSecondsNotBefore) {
  startWithStoredCompletion();
  queue.advance(4);
  EXPECT_EQ(result->count(), 0u) << "nothing at 4 s";
  queue.advance(1);
  ASSERT_EQ(result->count(), 1u) << "the time-limit answer at 5 s";
  EXPECT_EQ(*result->reply(), (MethodReply{SuccessReply{Value(false)}}));
}

TEST_F(PendingCallTest, CompletionFirstAndTheTimerFindsRepliedSet) {
  startWithStoredCompletion();
  queue.advance(2);
  EXPECT_TRUE(stored->answer(completionAnswer));
  queue.advance(10);
  ASSERT_EQ(result->count(), 1u);
  EXPECT_EQ(*result->reply(), (MethodReply{SuccessReply{Value(true)}}));
  EXPECT_EQ(queue.pending(), 0u);
}

TEST_F(PendingCallTest, CompletionInsideTheCallAnswersBeforeTheTimerIsScheduled) {
  std::size_t pendingWhenAnswered = 99;
  PendingCall::start(
      queue, 1, result->result(),
      [&](const std::shared_ptr<PendingCall>& pending) {
        pending->answer(completionAnswer);
        pendingWhenAnswered = queue.pending();
      },
      timeLimitAnswer);
  EXPECT_EQ(pendingWhenAnswered, 0u) << "the timer was not yet scheduled";
  EXPECT_EQ(queue.pending(), 0u) << "an answered call gets no timer";
  ASSERT_EQ(result->count(), 1u);
  queue.advance(1);
  EXPECT_EQ(result->count(), 1u);
  EXPECT_EQ(*result->reply(), (MethodReply{SuccessReply{Value(true)}}));
}

TEST_F(PendingCallTest, LateCompletionChangesNothing) {
  startWithStoredCompletion();
  queue.advance(5);
  bool ran = false;
  EXPECT_FALSE(stored->answer([&ran](MethodResult& r) {
    ran = true;
    r.success(true);
  }));
  EXPECT_FALSE(ran);
  ASSERT_EQ(result->count(), 1u);
  EXPECT_EQ(*result->reply(), (MethodReply{SuccessReply{Value(false)}}));
}

TEST_F(PendingCallTest, EachCallHasItsOwnFlagAndTimer) {
  auto second = std::make_shared<RecordingResult>();
  std::shared_ptr<PendingCall> secondStored;
  startWithStoredCompletion();
  queue.advance(3);
  PendingCall::start(
      queue, 5, second->result(), [&](const auto& pending) { secondStored = pending; },
      timeLimitAnswer);
  stored->answer(completionAnswer);
  queue.advance(2);  // first timer at 5 s: already answered
  EXPECT_EQ(second->count(), 0u);
  queue.advance(3);  // second timer at 8 s
  EXPECT_EQ(*second->reply(), (MethodReply{SuccessReply{Value(false)}}));
  EXPECT_EQ(result->count(), 1u);
}

}  // namespace
}  // namespace tvx
