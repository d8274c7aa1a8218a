#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "channel/method_result.h"
#include "platform/main_queue.h"

namespace tvx {

// One channel call that waits for a callee under a time limit. The callee's completion (on
// whatever thread the callee completes) and a main-queue timer share it; whichever answers first
// answers the call, the other finds `replied` set and does nothing. This is the one place where
// two threads race to answer a call, so `replied` is tested and set in one atomic exchange.
// Held through counted references (Ref), by the completion and by the timer; the timer is never
// cancelled, so the call lives until its timer has run. The last reference to go frees the call
// and its result, on whichever thread that is.
//
// A result may keep the room for its own pending call (MethodResult::embeddedPendingCall: the
// channel's result does), so that a waiting call costs one allocation, made when the call
// arrived; any other result is held by a pending call made for it.
class PendingCall {
 public:
  // The answer given when the time limit comes first: one fixed answer per operation.
  using TimeLimitAnswer = void (*)(MethodResult& result);

  // A counted reference to a pending call. Copies may be made and dropped on any thread.
  class Ref {
   public:
    Ref() noexcept = default;
    Ref(const Ref& other) noexcept : call_(other.call_) { retain(); }
    Ref(Ref&& other) noexcept : call_(std::exchange(other.call_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
      std::swap(call_, other.call_);
      return *this;
    }
    ~Ref() {
      if (call_ != nullptr) call_->releaseOne();
    }

    PendingCall* operator->() const noexcept { return call_; }
    PendingCall& operator*() const noexcept { return *call_; }
    explicit operator bool() const noexcept { return call_ != nullptr; }
    friend bool operator==(const Ref& a, const Ref& b) noexcept { return a.call_ == b.call_; }

   private:
    friend class PendingCall;
    // Takes over the reference that `call` was made with.
    explicit Ref(PendingCall* call) noexcept : call_(call) {}
    void retain() const noexcept {
      if (call_ != nullptr) call_->refs_.fetch_add(1, std::memory_order_relaxed);
    }

    PendingCall* call_ = nullptr;
  };

  // For a result that keeps the room for its pending call (a member): `result` is that result.
  // The call is started by make(), which hands the result's ownership to the call's references.
  explicit PendingCall(MethodResult& result) noexcept : result_(&result), embedded_(true) {}
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

  // The pending call of `result`, which it now owns: the result's own room when it keeps one,
  // otherwise a pending call made for it.
  static Ref make(std::unique_ptr<MethodResult> result);

  // Answers with `answer`, a callable taking the call's MethodResult&, unless the call has been
  // answered already: it runs at most once, and only for the side that answered. Any thread.
  // Returns whether this answer was given.
  template <typename Answer>
  bool answer(Answer&& answer) {
    if (replied_.exchange(true, std::memory_order_acq_rel)) return false;
    std::forward<Answer>(answer)(*result_);
    return true;
  }

  // Starts the time limit: `seconds` from now, on `queue`, `onTimeLimit` answers unless the call
  // has been answered by then. Called once, after the callee has been called: a call that is
  // answered already (inside the callee, or by it at once) gets no timer. The timer keeps the
  // reference it is given. Main thread.
  static void answerAfter(Ref pending, MainQueue& queue, int seconds, TimeLimitAnswer onTimeLimit);

  // Starts a waiting call: makes the pending call, runs `callee` with it (its completion answers
  // through answer()), then starts the time limit. Main thread.
  template <typename Callee>
  static Ref start(MainQueue& queue, int limitSeconds, std::unique_ptr<MethodResult> result,
                   Callee&& callee, TimeLimitAnswer onTimeLimit) {
    Ref pending = make(std::move(result));
    std::forward<Callee>(callee)(pending);
    answerAfter(pending, queue, limitSeconds, onTimeLimit);
    return pending;
  }

 private:
  // A pending call made for a result that keeps no room for one; owns `result`.
  explicit PendingCall(std::unique_ptr<MethodResult> result) noexcept
      : result_(result.release()), embedded_(false) {}

  bool replied() const { return replied_.load(std::memory_order_acquire); }
  void releaseOne() noexcept;

  MethodResult* result_;
  std::atomic<std::uint32_t> refs_{0};
  std::atomic<bool> replied_{false};
  const bool embedded_;  // `result_` holds this call: freeing the result frees it
  // Set by answerAfter() before the timer is scheduled; run only by the timer, and only when
  // the timer answers.
  TimeLimitAnswer onTimeLimit_ = nullptr;
};

}  // namespace tvx
