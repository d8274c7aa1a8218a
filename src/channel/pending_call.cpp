#include "channel/pending_call.h"

namespace tvx {

bool PendingCall::answer(Answer answer) {
  if (replied_.exchange(true, std::memory_order_acq_rel)) return false;
  std::move(answer).run(*result_);
  return true;
}

void PendingCall::answerAfter(const std::shared_ptr<PendingCall>& pending, MainQueue& queue,
                              int seconds, Answer onTimeLimit) {
  if (pending->replied()) return;
  pending->onTimeLimit_ = std::move(onTimeLimit);
  queue.after(seconds, [pending] { pending->answer(std::move(pending->onTimeLimit_)); });
}

}  // namespace tvx
