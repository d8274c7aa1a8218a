#pragma once

#include <chrono>
#include <memory>

namespace tvx {

// A counting semaphore (the platform's dispatch semaphore). The termination wait is the host's
// one blocking wait, and it goes through this port: a real backend waits on its platform's
// semaphore; a simulation runs its other queues while the waiting queue is held, in virtual
// time.
class Semaphore {
 public:
  virtual ~Semaphore() = default;

  // Adds one signal, waking a waiter. Any thread; never blocks.
  virtual void signal() = 0;

  // Takes one signal, holding the calling thread until there is one or `timeout` has passed.
  // Returns whether a signal was taken.
  virtual bool wait(std::chrono::nanoseconds timeout) = 0;
};

// Makes semaphores. Any thread.
class Semaphores {
 public:
  virtual ~Semaphores() = default;

  // A new semaphore holding `initial` signals (zero or more).
  virtual std::shared_ptr<Semaphore> make(long initial) = 0;
};

}  // namespace tvx
