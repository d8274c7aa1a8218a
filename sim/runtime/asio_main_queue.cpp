#include "runtime/asio_main_queue.h"

namespace tvx::sim {

AsioMainQueue::AsioMainQueue() : work_(asio::make_work_guard(io_)), timer_(io_) {}

void AsioMainQueue::post(Task task) { asio::post(io_, std::move(task)); }

void AsioMainQueue::after(int seconds, Task task) {
  bool earliest;
  {
    std::lock_guard lock(mutex_);
    Timer timer{Clock::now() + std::chrono::seconds(seconds < 0 ? 0 : seconds), nextSequence_++,
                std::move(task)};
    earliest = timers_.empty() || timer.deadline < timers_.top().deadline;
    timers_.push(std::move(timer));
  }
  if (earliest) asio::post(io_, [this] { rearm(); });
}

void AsioMainQueue::rearm() {
  Clock::time_point deadline;
  {
    std::lock_guard lock(mutex_);
    if (timers_.empty()) return;
    deadline = timers_.top().deadline;
  }
  timer_.expires_at(deadline);
  timer_.async_wait([this](const std::error_code& error) {
    if (error == asio::error::operation_aborted) return;  // a later rearm replaced this wait
    runDue();
    rearm();
  });
}

void AsioMainQueue::runDue() {
  for (;;) {
    Task task;
    {
      std::lock_guard lock(mutex_);
      if (timers_.empty() || timers_.top().deadline > Clock::now()) return;
      // The heap's top is const; the task is moved out just before the pop.
      task = std::move(const_cast<Timer&>(timers_.top()).task);
      timers_.pop();
    }
    task();
  }
}

void AsioMainQueue::run() { io_.run(); }

void AsioMainQueue::stop() { io_.stop(); }

}  // namespace tvx::sim
