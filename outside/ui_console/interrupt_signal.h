#pragma once

#include <functional>
#include <thread>

namespace tvx::ui {

// Ctrl-C for the console: SIGINT no longer ends the process; each one runs `onInterrupt` on a
// thread of this object's own (never inside the signal handler). One instance per process; the
// default handling comes back when it is destroyed.
class InterruptSignal {
 public:
  explicit InterruptSignal(std::function<void()> onInterrupt);
  ~InterruptSignal();
  InterruptSignal(const InterruptSignal&) = delete;
  InterruptSignal& operator=(const InterruptSignal&) = delete;

 private:
  std::function<void()> onInterrupt_;
  int pipe_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace tvx::ui
