#pragma once

#include <memory>
#include <semaphore>

#include "platform/semaphore.h"

namespace tvx::sim {

// Semaphores of real threads: a wait holds the calling thread for real time.
class ThreadSemaphores : public Semaphores {
 public:
  std::shared_ptr<Semaphore> make(long initial) override {
    return std::make_shared<ThreadSemaphore>(initial);
  }

 private:
  class ThreadSemaphore : public Semaphore {
   public:
    explicit ThreadSemaphore(long initial) : semaphore_(initial < 0 ? 0 : initial) {}
    void signal() override { semaphore_.release(); }
    bool wait(std::chrono::nanoseconds timeout) override {
      return semaphore_.try_acquire_for(timeout);
    }

   private:
    std::counting_semaphore<> semaphore_;
  };
};

}  // namespace tvx::sim
