#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "channel/method_result.h"
#include "platform/main_queue.h"

namespace tvx {

// One channel call that waits for a callee under a time limit. The callee's completion and a
// main-queue timer share it; whichever runs first answers the call, the other finds `replied`
// set and does nothing. Shared between threads through std::shared_ptr; the timer is never
// cancelled, so the record lives until the timer has run.
class PendingCall {
 public:
  using Answer = std::function<void(MethodResult&)>;
  using Callee = std::function<void(const std::shared_ptr<PendingCall>&)>;

  explicit PendingCall(std::shared_ptr<MethodResult> result) : result_(std::move(result)) {}

  // Answers with `answer` unless the call has been answered already; `replied` is tested and
  // set in one atomic step. Any thread. Returns whether this call answered.
  bool answer(const Answer& answer);

  bool replied() const { return replied_.load(std::memory_order_acquire); }

  // Starts a waiting call: creates the pending call, runs `callee` with it (the callee's
  // completion answers through `answer`), then schedules `onTimeLimit` on `queue`
  // `limitSeconds` from now. A completion that ran inside `callee` has answered before the timer
  // is scheduled; the timer then finds `replied` set. Main thread.
  static std::shared_ptr<PendingCall> start(MainQueue& queue, int limitSeconds,
                                            std::shared_ptr<MethodResult> result,
                                            const Callee& callee, Answer onTimeLimit);

 private:
  std::shared_ptr<MethodResult> result_;
  std::atomic<bool> replied_{false};
};

}  // namespace tvx
