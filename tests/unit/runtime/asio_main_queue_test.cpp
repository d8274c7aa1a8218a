#include "runtime/asio_main_queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tvx::sim {
namespace {

TEST(AsioMainQueue, RunsPostsAndDueTimersInOrderOnTheLoopThread) {
  AsioMainQueue queue;
  std::vector<int> order;
  std::thread::id loopThread;
  queue.post([&] {
    loopThread = std::this_thread::get_id();
    order.push_back(1);
  });
  queue.after(0, [&] { order.push_back(3); });
  queue.after(0, [&] { order.push_back(4); });
  queue.post([&] { order.push_back(2); });
  queue.after(0, [&] {
    order.push_back(5);
    queue.stop();
  });
  queue.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(loopThread, std::this_thread::get_id());
}

TEST(AsioMainQueue, AcceptsTasksFromOtherThreads) {
  AsioMainQueue queue;
  constexpr int kPerThread = 500;
  int ran = 0;  // touched only on the loop thread
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&queue, &ran, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto task = [&queue, &ran] {
          if (++ran == 4 * kPerThread) queue.stop();
        };
        if (t % 2 == 0) {
          queue.post(task);
        } else {
          queue.after(0, task);
        }
      }
    });
  }
  queue.run();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ran, 4 * kPerThread);
}

}  // namespace
}  // namespace tvx::sim
