#include "network_extension/worker_queue.h"

#include <vector>

namespace tvx::sim {

WorkerQueue::WorkerQueue() : thread_([this] { run(); }) {}

WorkerQueue::~WorkerQueue() {
  shutdown();
}

void WorkerQueue::postAfter(std::chrono::milliseconds delay, Task task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    tasks_.emplace(std::make_pair(Clock::now() + delay, sequence_++), std::move(task));
  }
  wake_.notify_one();
}

void WorkerQueue::shutdown() {
  decltype(tasks_) dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(tasks_);
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  // `dropped` is destroyed here, outside the lock, after the worker has stopped.
}

void WorkerQueue::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    if (tasks_.empty()) {
      wake_.wait(lock);
      continue;
    }
    auto first = tasks_.begin();
    if (first->first.first > Clock::now()) {
      wake_.wait_until(lock, first->first.first);
      continue;
    }
    Task task = std::move(first->second);
    tasks_.erase(first);
    lock.unlock();
    std::move(task).run();  // its captured state is released here, outside the lock
    lock.lock();
  }
}

}  // namespace tvx::sim
