#include "channel/pending_call.h"

namespace tvx {

bool PendingCall::answer(const Answer& answer) {
  if (replied_.exchange(true, std::memory_order_acq_rel)) return false;
  answer(*result_);
  return true;
}

std::shared_ptr<PendingCall> PendingCall::start(MainQueue& queue, int limitSeconds,
                                                std::shared_ptr<MethodResult> result,
                                                const Callee& callee, Answer onTimeLimit) {
  auto pending = std::make_shared<PendingCall>(std::move(result));
  callee(pending);
  queue.after(limitSeconds,
              [pending, onTimeLimit = std::move(onTimeLimit)] { pending->answer(onTimeLimit); });
  return pending;
}

}  // namespace tvx
