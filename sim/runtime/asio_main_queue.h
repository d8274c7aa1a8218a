#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <queue>
#include <vector>

#include "platform/main_queue.h"

namespace tvx::sim {

// The real main queue: an Asio event loop that runs on the main thread. Every task, posted or
// timed, goes into one heap ordered by the moment it became due and then by the order it was
// given, as the port requires; the loop drains the heap's due tasks and waits for the next
// deadline on a single timer. A drain runs only what was due when it began, so the loop's other
// work (signals, stop()) gets its turn in between. post() and after() are thread-safe; run()
// blocks the calling thread (the main thread) until stop().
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
  struct Entry {
    Clock::time_point due;
    std::uint64_t sequence;
    Task task;
    bool operator>(const Entry& other) const {
      return due != other.due ? due > other.due : sequence > other.sequence;
    }
  };

  void schedule(Clock::duration delay, Task task);
  // Loop thread: runs the tasks due now, then waits for the next (a turn of its own when one is
  // due already, the timer otherwise).
  void drain();
  void postDrain();  // with mutex_ held: queues one drain unless one is queued

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::steady_timer timer_;
  std::mutex mutex_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> entries_;
  std::uint64_t nextSequence_ = 0;
  bool drainQueued_ = false;  // a drain is queued and will see every entry given before it runs
};

}  // namespace tvx::sim
