// Installations of the helper one at a time, on real threads: the main thread's and a
// connection queue's, as connecting and the update check ask for them.
#include "helper/installation_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <semaphore>
#include <thread>

#include "helper/xpc_error.h"

namespace tvx {
namespace {

class ThreadSemaphore : public Semaphore {
 public:
  void signal() override { semaphore_.release(); }
  bool wait(std::chrono::nanoseconds timeout) override {
    return semaphore_.try_acquire_for(timeout);
  }

 private:
  std::counting_semaphore<> semaphore_{0};
};

class ThreadSemaphores : public Semaphores {
 public:
  std::shared_ptr<Semaphore> make(long) override {
    ++made;
    return std::make_shared<ThreadSemaphore>();
  }
  std::atomic<int> made{0};
};

TEST(InstallationGate, OneAskedForWhileAnotherRunsWaitsForItAndTakesItsOutcome) {
  struct Case {
    const char* name;
    InstallationGate::Outcome outcome;
  };
  const Case cases[] = {
      {"installed", std::monostate{}},
      {"refused", XPCError::helperInstallation("Unable to get a valid loading authorization "
                                               "reference to load Helper daemon")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ThreadSemaphores semaphores;
    InstallationGate gate(semaphores);
    std::atomic<int> installs{0};
    std::counting_semaphore<> promptOpen{0};
    std::counting_semaphore<> answer{0};
    // The first holds its thread while "the prompt is open".
    std::optional<InstallationGate::Outcome> first;
    std::thread main([&] {
      first = gate.run([&] {
        ++installs;
        promptOpen.release();
        answer.acquire();
        return c.outcome;
      });
    });
    promptOpen.acquire();
    std::optional<InstallationGate::Outcome> second;
    std::thread connectionQueue([&] {
      second = gate.run([&] {
        ++installs;
        return InstallationGate::Outcome(std::monostate{});
      });
    });
    // The second has to be waiting before the first ends for this case to mean anything (a gate
    // that lets it through makes no semaphore: then give up waiting, and the counts tell).
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (semaphores.made.load() == 0 && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::yield();
    }
    answer.release();
    main.join();
    connectionQueue.join();

    EXPECT_EQ(installs.load(), 1) << "one prompt, one installation";
    ASSERT_TRUE(first && second);
    EXPECT_EQ(second->ok(), c.outcome.ok());
    if (!c.outcome.ok()) {
      EXPECT_EQ(second->error().description(), c.outcome.error().description());
    }

    // Once it has ended, the next one installs again.
    gate.run([&] {
      ++installs;
      return InstallationGate::Outcome(std::monostate{});
    });
    EXPECT_EQ(installs.load(), 2);
  }
}

}  // namespace
}  // namespace tvx
