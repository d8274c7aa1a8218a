#pragma once

#include <functional>

namespace tvx {

// The main queue: tasks run one at a time on the main thread, in the order they became due.
// Both entries may be called from any thread. Timers are never cancelled.
class MainQueue {
 public:
  using Task = std::function<void()>;

  virtual ~MainQueue() = default;

  // Runs `task` on the main thread as soon as it is free, after tasks posted before it.
  virtual void post(Task task) = 0;

  // Runs `task` on the main thread `seconds` whole seconds from now (0 means as soon as possible,
  // after what is already due). Tasks due at the same moment run in the order they were scheduled.
  virtual void after(int seconds, Task task) = 0;
};

}  // namespace tvx
