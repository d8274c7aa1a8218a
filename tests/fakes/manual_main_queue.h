#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "platform/main_queue.h"

namespace tvx::testing {

// A main queue whose time moves only when the test says. Tasks run on the thread that calls
// runUntilIdle() or advance(), in deadline order; equal deadlines run in the order they were
// given, post() being after(0, ...) as the port requires. post() and after() may be called from
// any thread.
class ManualMainQueue : public MainQueue {
 public:
  void post(Task task) override { after(0, std::move(task)); }

  void after(int seconds, Task task) override {
    std::lock_guard lock(mutex_);
    tasks_.emplace(Key{now_ + (seconds < 0 ? 0 : seconds), next_++}, std::move(task));
  }

  // Virtual seconds since the queue was made.
  std::int64_t now() const {
    std::lock_guard lock(mutex_);
    return now_;
  }

  // Runs every task that is due now, including tasks that those tasks make due now.
  std::size_t runUntilIdle() { return runThrough(now()); }

  // Moves time forward by `seconds`, running each task when its deadline is reached.
  std::size_t advance(int seconds) { return runThrough(now() + seconds); }

  std::size_t pending() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
  }

 private:
  using Key = std::pair<std::int64_t, std::uint64_t>;

  std::size_t runThrough(std::int64_t target) {
    std::size_t ran = 0;
    for (;;) {
      Task task;
      {
        std::lock_guard lock(mutex_);
        auto first = tasks_.begin();
        if (first == tasks_.end() || first->first.first > target) {
          now_ = target;
          return ran;
        }
        now_ = first->first.first;
        task = std::move(first->second);
        tasks_.erase(first);
      }
      std::move(task).run();
      ++ran;
    }
  }

  mutable std::mutex mutex_;
  std::int64_t now_ = 0;
  std::uint64_t next_ = 0;
  std::map<Key, Task> tasks_;
};

}  // namespace tvx::testing
