#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <queue>
#include <vector>

#include "platform/main_queue.h"

namespace tvx::sim {

// The real main queue: an Asio event loop that runs on the main thread, with a heap of
// deadlines served by a single timer. post() and after() are thread-safe; run() blocks the
// calling thread (the main thread) until stop().
class AsioMainQueue : public MainQueue {
 public:
  AsioMainQueue();

  void post(Task task) override;
  void after(int seconds, Task task) override;

  void run();
  // Makes run() return once the task running now (if any) has finished. Any thread.
  void stop();

  asio::io_context& context() { return io_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Timer {
    Clock::time_point deadline;
    std::uint64_t sequence;
    Task task;
    bool operator>(const Timer& other) const {
      return deadline != other.deadline ? deadline > other.deadline : sequence > other.sequence;
    }
  };

  void rearm();       // loop thread only
  void runDue();      // loop thread only

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::steady_timer timer_;
  std::mutex mutex_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  std::uint64_t nextSequence_ = 0;
};

}  // namespace tvx::sim
