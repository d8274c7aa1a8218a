#pragma once

#include "platform/once_callback.h"

namespace tvx {

// The main queue: tasks run one at a time on the main thread. A task becomes due when it is
// given (post) or whole seconds after that (after); tasks run in the order they became due, and
// tasks due at the same moment in the order they were given, whichever entry gave them. So
// post(t) and after(0, t) are the same: a post never overtakes an earlier after(0, ...), nor
// the other way round. Both entries may be called from any thread, a running task included;
// each task runs once and is destroyed after it ran. Timers are never cancelled.
class MainQueue {
 public:
  using Task = OnceCallback<void()>;

  virtual ~MainQueue() = default;

  // Runs `task` on the main thread as soon as it is free, after every task already due.
  virtual void post(Task task) = 0;

  // Runs `task` on the main thread `seconds` whole seconds from now (0, or less, means now:
  // after every task already due, exactly as post()).
  virtual void after(int seconds, Task task) = 0;
};

}  // namespace tvx
