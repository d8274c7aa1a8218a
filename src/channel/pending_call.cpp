#include "channel/pending_call.h"

namespace tvx {

PendingCall::Ref PendingCall::make(std::unique_ptr<MethodResult> result) {
  PendingCall* call = result->embeddedPendingCall();
  if (call != nullptr) {
    result.release();  // from here on the call's references own the result
  } else {
    call = new PendingCall(std::move(result));
  }
  call->refs_.store(1, std::memory_order_relaxed);
  return Ref(call);
}

void PendingCall::releaseOne() noexcept {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  MethodResult* result = result_;
  if (embedded_) {
    delete result;  // and with it this call
  } else {
    delete this;
    delete result;
  }
}

void PendingCall::answerAfter(Ref pending, MainQueue& queue, int seconds,
                              TimeLimitAnswer onTimeLimit) {
  if (pending->replied()) return;
  pending->onTimeLimit_ = onTimeLimit;
  queue.after(seconds, [pending = std::move(pending)] {
    // Most calls have been answered by the time their limit comes: a load tells, and only a
    // call still open needs the exchange.
    if (!pending->replied() && !pending->replied_.exchange(true, std::memory_order_acq_rel)) {
      pending->onTimeLimit_(*pending->result_);
    }
  });
}

}  // namespace tvx
