#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/main_queue.h"

namespace tvx::testing {

// A main queue whose tasks the test thread runs one at a time, waiting for the next to arrive
// from another thread. Delays are ignored: a test of the simulated system only needs the order.
class BlockingMainQueue : public MainQueue {
 public:
  void post(Task task) override {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    arrived_.notify_all();
  }
  void after(int /*seconds*/, Task task) override { post(std::move(task)); }

  // Runs the next task, waiting for one for at most `patience`; false when none came.
  bool runNext(std::chrono::milliseconds patience = std::chrono::seconds(10)) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      if (!arrived_.wait_for(lock, patience, [this] { return !tasks_.empty(); })) return false;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    std::move(task).run();
    return true;
  }

  std::size_t pending() {
    std::lock_guard lock(mutex_);
    return tasks_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Task> tasks_;
};

}  // namespace tvx::testing
