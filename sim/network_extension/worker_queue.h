#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/once_callback.h"

namespace tvx::sim {

// A serial queue on a thread of its own: tasks run one at a time, in the order they became due
// (equal deadlines in the order they were posted). post() and postAfter() may be called from
// any thread, the worker included. shutdown() drops the tasks not yet run and joins the thread;
// it must not be called from the worker itself.
class WorkerQueue {
 public:
  using Task = OnceCallback<void()>;
  using Clock = std::chrono::steady_clock;

  WorkerQueue();
  ~WorkerQueue();
  WorkerQueue(const WorkerQueue&) = delete;
  WorkerQueue& operator=(const WorkerQueue&) = delete;

  void post(Task task) { postAfter(std::chrono::milliseconds(0), std::move(task)); }
  void postAfter(std::chrono::milliseconds delay, Task task);

  // Idempotent. After it, posted tasks are dropped.
  void shutdown();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::pair<Clock::time_point, std::uint64_t>, Task> tasks_;
  std::uint64_t sequence_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tvx::sim
