#pragma once

#include <chrono>
#include <memory>

#include "platform/semaphore.h"

namespace tvx::testing {

// A semaphore that never holds its caller: wait() takes a signal when there is one and
// otherwise answers false at once, whatever the timeout. For tests that only count signals.
class FakeSemaphore : public Semaphore {
 public:
  explicit FakeSemaphore(long initial = 0) : count_(initial) {}

  void signal() override { ++count_; }
  bool wait(std::chrono::nanoseconds) override { return take(); }

  // Takes one signal if there is one.
  bool take() {
    if (count_ == 0) return false;
    --count_;
    return true;
  }

 private:
  long count_;
};

class FakeSemaphores : public Semaphores {
 public:
  std::shared_ptr<Semaphore> make(long initial) override {
    return std::make_shared<FakeSemaphore>(initial);
  }
};

}  // namespace tvx::testing
