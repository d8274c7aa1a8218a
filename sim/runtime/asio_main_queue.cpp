#include "runtime/asio_main_queue.h"

namespace tvx::sim {

AsioMainQueue::AsioMainQueue() : work_(asio::make_work_guard(io_)), timer_(io_) {}

void AsioMainQueue::post(Task task) {
  schedule(Clock::duration::zero(), std::move(task));
}

void AsioMainQueue::after(int seconds, Task task) {
  schedule(std::chrono::seconds(seconds < 0 ? 0 : seconds), std::move(task));
}

void AsioMainQueue::schedule(Clock::duration delay, Task task) {
  std::lock_guard lock(mutex_);
  // Read under the lock: due moments then never decrease in the order tasks are given.
  Entry entry{Clock::now() + delay, nextSequence_++, std::move(task)};
  // The loop looks again when this entry comes before the deadline its timer waits for.
  if (entries_.empty() || entry.due < entries_.top().due) postDrain();
  entries_.push(std::move(entry));
}

void AsioMainQueue::postDrain() {
  if (drainQueued_) return;
  drainQueued_ = true;
  asio::post(io_, [this] { drain(); });
}

void AsioMainQueue::drain() {
  Clock::time_point cutoff;
  std::uint64_t limit;
  {
    std::lock_guard lock(mutex_);
    drainQueued_ = false;
    cutoff = Clock::now();
    limit = nextSequence_;
  }
  for (;;) {
    Task task;
    {
      std::lock_guard lock(mutex_);
      if (entries_.empty()) return;
      const Entry& top = entries_.top();
      if (top.due > cutoff || top.sequence >= limit) break;
      // The heap's top is const; the task is moved out just before the pop.
      task = std::move(const_cast<Entry&>(top).task);
      entries_.pop();
    }
    std::move(task).run();
  }
  Clock::time_point next;
  {
    std::lock_guard lock(mutex_);
    if (entries_.empty()) return;
    next = entries_.top().due;
    if (next <= Clock::now()) {
      postDrain();  // given while this drain ran: the next turn of the loop runs it
      return;
    }
  }
  timer_.expires_at(next);  // replaces an earlier wait, whose handler sees operation_aborted
  timer_.async_wait([this](const std::error_code& error) {
    if (error != asio::error::operation_aborted) drain();
  });
}

void AsioMainQueue::run() {
  io_.run();
}

void AsioMainQueue::stop() {
  io_.stop();
}

}  // namespace tvx::sim
