/*
 * Checks that a pending call gives its result exactly one answer, from the completion or from the
 * time limit, whichever comes first. The callee receives a reference to the call, which a test
 * stores and answers when it likes, while a manual queue moves virtual time forward to fire the
 * timer. The recording result counts the answers it gets. The last test follows ownership: the
 * completion's reference and the timer together keep the result alive.
 */
#include "channel/pending_call.h"

#include <gtest/gtest.h>

#include "fakes/manual_main_queue.h"
#include "fakes/recording_result.h"

namespace tvx {
namespace {

using testing::ManualMainQueue;
using testing::RecordingResult;

// The two answers carry opposite values, so the recorded reply shows which side won: false for the
// time limit, true for the completion.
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
  PendingCall::Ref stored;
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
  // Virtual time is now 12 s, past the limit at 5 s, so the timer has run and left the queue
  // without adding an answer.
  EXPECT_EQ(queue.pending(), 0u);
}

TEST_F(PendingCallTest, CompletionInsideTheCallAnswersBeforeTheTimerIsScheduled) {
  // Starts at a value the queue would not report here, so the check for 0 also fails if the callee
  // never runs.
  std::size_t pendingWhenAnswered = 99;
  PendingCall::start(
      queue, 1, result->result(),
      [&](const PendingCall::Ref& pending) {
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
  // A refused answer must not even run its function: the return value reports the refusal, and ran
  // shows that nothing was called.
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
  PendingCall::Ref secondStored;
  startWithStoredCompletion();
  queue.advance(3);
  // Started at 3 s with a limit of 5 s, so this one is due at 8 s, while the first call's timer is
  // due at 5 s.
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

// A result that tells when it is freed, keeping the room for its pending call or not.
class LifetimeResult : public MethodResult {
 public:
  LifetimeResult(bool keepsRoom, bool& freed) : keepsRoom_(keepsRoom), freed_(freed) {}
  ~LifetimeResult() override { freed_ = true; }

 protected:
  // Null means the result offers no room, so the pending call has to live elsewhere. The member
  // room_ is built in both cases; only the offer differs.
  PendingCall* embeddedPendingCall() noexcept override { return keepsRoom_ ? &room_ : nullptr; }
  void onSuccess(const std::optional<Value>&) override { ++answers; }
  void onError(ChannelError) override { ++answers; }
  void onNotImplemented() override { ++answers; }

 public:
  int answers = 0;

 private:
  const bool keepsRoom_;
  // Refers to a flag outside the object, because the test reads it after the object is gone.
  bool& freed_;
  PendingCall room_{*this};
};

// The result lives while the completion or the timer may still answer it, and is freed with the
// last of them, whichever goes last, whether it keeps the room for its pending call or not.
TEST(PendingCallLifetime, TheResultIsFreedWithTheLastReferenceAndNotBefore) {
  struct Case {
    bool keepsRoom;
    bool completionFirst;  // the completion answers and goes before the timer has run
  };
  // Covers both orders of release for both places the pending call can live, since each pairing
  // frees the result by a different path.
  for (Case c : {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
    SCOPED_TRACE(::testing::Message()
                 << "keeps room " << c.keepsRoom << ", completion first " << c.completionFirst);
    ManualMainQueue queue;
    bool freed = false;
    auto owned = std::make_unique<LifetimeResult>(c.keepsRoom, freed);
    // Taken before ownership moves into the call. It may be used only while freed is still false,
    // so answers is read before the last holder goes.
    LifetimeResult& result = *owned;
    PendingCall::Ref completion;
    PendingCall::start(
        queue, 5, std::move(owned), [&](const PendingCall::Ref& pending) { completion = pending; },
        timeLimitAnswer);
    EXPECT_FALSE(freed) << "the completion and the timer still hold it";
    if (c.completionFirst) {
      EXPECT_TRUE(completion->answer(completionAnswer));
      completion = PendingCall::Ref();
      EXPECT_FALSE(freed) << "the timer still holds it";
      EXPECT_EQ(result.answers, 1);
      queue.advance(5);
    } else {
      queue.advance(5);
      EXPECT_FALSE(freed) << "the completion still holds it";
      EXPECT_EQ(result.answers, 1);
      // The late completion is refused, yet its reference still counts: the result goes only when
      // that reference is reset on the next line.
      EXPECT_FALSE(completion->answer(completionAnswer));
      completion = PendingCall::Ref();
    }
    EXPECT_TRUE(freed);
  }
}

}  // namespace
}  // namespace tvx
