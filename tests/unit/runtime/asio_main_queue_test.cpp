#include "runtime/asio_main_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "support/eventually.h"

namespace tvx::sim {
namespace {

// A task that keeps posting itself does not hold the loop: stop() from another thread ends run()
// once the tasks due when it came have run.
TEST(AsioMainQueue, StopEndsRunWhileATaskKeepsPostingItself) {
  AsioMainQueue queue;
  std::atomic<int> ran{0};
  std::atomic<bool> giveUp{false};  // ends a loop that stop() did not end, failing the test
  std::function<void()> again = [&] {
    ++ran;
    if (!giveUp) queue.post(again);
  };
  queue.post(again);
  std::mutex mutex;
  std::condition_variable changed;
  bool returned = false;
  std::thread stopper([&] {
    testing::eventually([&] { return ran >= 100; });
    queue.stop();
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return returned; })) {
      giveUp = true;
    }
  });
  queue.run();
  {
    std::lock_guard lock(mutex);
    returned = true;
  }
  changed.notify_all();
  stopper.join();
  EXPECT_GE(ran, 100);
  EXPECT_FALSE(giveUp) << "run() went on after stop()";
}

}  // namespace
}  // namespace tvx::sim
