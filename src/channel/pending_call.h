#pragma once

#include <atomic>
#include <memory>

#include "channel/method_result.h"
#include "platform/main_queue.h"
#include "platform/once_callback.h"

namespace tvx {

// One channel call that waits for a callee under a time limit. The callee's completion (on
// whatever thread the callee completes) and a main-queue timer share it; whichever answers first
// answers the call, the other finds `replied` set and does nothing. This is the one place where
// two threads race to answer a call, so `replied` is tested and set in one atomic exchange.
// Held by std::shared_ptr, by the completion and by the timer; the timer is never cancelled, so
// the call lives until its timer has run.
class PendingCall {
 public:
  // Gives the call its answer; runs at most once, and only for the side that answered.
  using Answer = OnceCallback<void(MethodResult& result)>;

  explicit PendingCall(std::unique_ptr<MethodResult> result) : result_(std::move(result)) {}

  // Answers with `answer` unless the call has been answered already. Any thread. Returns
  // whether this answer was given.
  bool answer(Answer answer);

  // Starts the time limit: `seconds` from now, on `queue`, `onTimeLimit` answers unless the call
  // has been answered by then. Called once, after the callee has been called: a call that is
  // answered already (inside the callee, or by it at once) gets no timer. Main thread.
  static void answerAfter(const std::shared_ptr<PendingCall>& pending, MainQueue& queue,
                          int seconds, Answer onTimeLimit);

  // Starts a waiting call: makes the pending call, runs `callee` with it (its completion answers
  // through answer()), then starts the time limit. Main thread.
  template <typename Callee>
  static std::shared_ptr<PendingCall> start(MainQueue& queue, int limitSeconds,
                                            std::unique_ptr<MethodResult> result, Callee&& callee,
                                            Answer onTimeLimit) {
    auto pending = std::make_shared<PendingCall>(std::move(result));
    std::forward<Callee>(callee)(pending);
    answerAfter(pending, queue, limitSeconds, std::move(onTimeLimit));
    return pending;
  }

 private:
  bool replied() const { return replied_.load(std::memory_order_acquire); }

  std::unique_ptr<MethodResult> result_;
  std::atomic<bool> replied_{false};
  // Set by answerAfter() before the timer is scheduled; run only by the timer, and only when
  // the timer answers.
  Answer onTimeLimit_;
};

}  // namespace tvx
