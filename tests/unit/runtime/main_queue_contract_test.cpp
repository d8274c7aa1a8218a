// The MainQueue port's contract, run against the real queue (AsioMainQueue) and the tests' manual
// queue alike, so that what the host's tests see on the fake is what the app gets: one order for
// post() and after(0, ...), deadlines in the order given, tasks given by tasks after those already
// due, everything on the one thread that runs the queue.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "fakes/manual_main_queue.h"
#include "runtime/asio_main_queue.h"

namespace tvx {
namespace {

// Runs a queue on the calling thread until `done` holds, or fails the test after a generous
// deadline. The manual queue's time moves one virtual second whenever nothing more is due (other
// threads may still be giving tasks).
class ManualDriver {
 public:
  MainQueue& queue() { return queue_; }
  void runUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      queue_.runUntilIdle();
      if (done()) return;
      queue_.advance(1);
      std::this_thread::yield();
    }
    ADD_FAILURE() << "the manual queue did not finish within 20 seconds";
  }

 private:
  testing::ManualMainQueue queue_;
};

// The real loop runs on the calling thread; every task checks `done` and stops it. A watchdog
// stops it after 20 seconds, which fails the test.
class AsioDriver {
 public:
  MainQueue& queue() { return queue_; }
  void runUntil(const std::function<bool()>& done) {
    done_ = done;
    if (done()) return;
    std::mutex mutex;
    std::condition_variable finished;
    bool over = false;
    std::thread watchdog([&] {
      std::unique_lock lock(mutex);
      if (!finished.wait_for(lock, std::chrono::seconds(20), [&] { return over; })) {
        timedOut_ = true;
        queue_.stop();
      }
    });
    queue_.run();
    {
      std::lock_guard lock(mutex);
      over = true;
    }
    finished.notify_all();
    watchdog.join();
    EXPECT_FALSE(timedOut_) << "the real queue did not finish within 20 seconds";
  }
  // Called by every task the tests give (see Recorder).
  void ran() {
    if (done_ && done_()) queue_.stop();
  }

 private:
  sim::AsioMainQueue queue_;
  std::function<bool()> done_;
  std::atomic<bool> timedOut_{false};
};

template <typename Driver>
class MainQueueContract : public ::testing::Test {
 protected:
  MainQueue& queue() { return driver.queue(); }

  // A task that records `n` on the thread that runs it.
  MainQueue::Task record(int n) {
    return [this, n] {
      {
        std::lock_guard lock(mutex);
        order.push_back(n);
        threads.push_back(std::this_thread::get_id());
      }
      if constexpr (std::is_same_v<Driver, AsioDriver>) driver.ran();
    };
  }
  std::size_t recorded() {
    std::lock_guard lock(mutex);
    return order.size();
  }
  void runUntilRecorded(std::size_t count) {
    driver.runUntil([this, count] { return recorded() >= count; });
  }
  void expectAllOnThisThread() {
    for (auto id : threads) ASSERT_EQ(id, std::this_thread::get_id());
  }

  Driver driver;
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
};

using Drivers = ::testing::Types<ManualDriver, AsioDriver>;
class DriverNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    return std::is_same_v<T, AsioDriver> ? "AsioMainQueue" : "ManualMainQueue";
  }
};
TYPED_TEST_SUITE(MainQueueContract, Drivers, DriverNames);

TYPED_TEST(MainQueueContract, PostAndAfterZeroRunInTheOrderGiven) {
  MainQueue& q = this->queue();
  q.post(this->record(1));
  q.after(0, this->record(2));
  q.after(0, this->record(3));
  q.post(this->record(4));
  q.after(-1, this->record(5));  // less than zero is now
  q.post(this->record(6));
  this->runUntilRecorded(6);
  EXPECT_EQ(this->order, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  this->expectAllOnThisThread();
}

TYPED_TEST(MainQueueContract, ATaskGivenByARunningTaskRunsAfterThoseAlreadyDue) {
  MainQueue& q = this->queue();
  auto first = this->record(1);
  q.post([this, &q, first = std::move(first)]() mutable {
    q.after(0, this->record(4));
    q.post(this->record(5));
    std::move(first).run();
  });
  q.after(0, this->record(2));
  q.post(this->record(3));
  this->runUntilRecorded(5);
  EXPECT_EQ(this->order, (std::vector<int>{1, 2, 3, 4, 5}));
}

// One real second on the real queue.
TYPED_TEST(MainQueueContract, EqualDeadlinesRunInTheOrderGivenAfterWhatIsDueNow) {
  MainQueue& q = this->queue();
  q.after(1, this->record(3));
  q.post(this->record(1));
  q.after(1, this->record(4));
  q.after(0, this->record(2));
  this->runUntilRecorded(4);
  EXPECT_EQ(this->order, (std::vector<int>{1, 2, 3, 4}));
}

// Several threads give tasks at once, alternating the two entries: every task runs once, on the
// queue's thread, and each thread's tasks in the order that thread gave them.
TYPED_TEST(MainQueueContract, TasksFromOtherThreadsKeepEachThreadsOrder) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  MainQueue& q = this->queue();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, &q, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto task = this->record(t * kPerThread + i);
        if (i % 2 == 0) {
          q.post(std::move(task));
        } else {
          q.after(0, std::move(task));
        }
      }
    });
  }
  this->runUntilRecorded(kThreads * kPerThread);  // while the threads are still giving
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(this->order.size(), static_cast<std::size_t>(kThreads * kPerThread));
  std::vector<int> last(kThreads, -1);
  for (int n : this->order) {
    int t = n / kPerThread;
    EXPECT_GT(n, last[t]) << "thread " << t << "'s tasks out of order";
    last[t] = n;
  }
  this->expectAllOnThisThread();
}

}  // namespace
}  // namespace tvx
