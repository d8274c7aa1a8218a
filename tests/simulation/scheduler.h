#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/once_callback.h"
#include "random.h"
#include "trace.h"

namespace tvx::simulation {

// Why a task runs: the oracle tells a call's answers apart by it (a time-limit answer comes from
// a timer, a callee's answer from a reply or a completion).
enum class Cause : std::uint8_t {
  model,         // the platform model's own work: a fault, a launch, a status change
  workload,      // the UI layer or the window server: a channel call, an event
  posted,        // a task the host posted to run now (it keeps the cause of the task that posted)
  timer,         // a task the host asked for whole seconds from now
  reply,         // a helper reply
  failure,       // a helper message's error handler
  connection,    // a connection's interruption or invalidation handler
  completion,    // a network-extension completion (load, save, provider reply)
  notification,  // a VPN status notification
};

const char* causeName(Cause cause);

// What a task descends from: the channel call whose work it is (0: none), why it runs, and the
// helper message whose reply or failure it delivers (0: none).
struct Context {
  std::uint32_t call = 0;
  Cause cause = Cause::model;
  std::uint32_t message = 0;
};

// Simulated serial queues on one thread, in virtual time. Each queue keeps its own order; when
// several can run, the generator picks which goes next; time moves only when none can, to the
// next due timer. A task that holds its thread (a wait, a prompt) calls block(), which runs the
// other queues meanwhile: its own queue and every queue whose task is on the stack stay held.
//
// Timers due at the same moment enter their queues in the order they were asked for; a task
// given for "now" goes after every task already due, as the main queue's contract says.
class Scheduler {
 public:
  using Task = OnceCallback<void()>;

  // How the next queue is chosen among those that can run: any of them alike, or the main queue
  // first whenever it can run, or the main queue last (the others always go before it).
  enum class Policy { uniform, mainFirst, mainLast };

  Scheduler(Random& random, Trace& trace) : random_(random), trace_(trace) {}

  void setPolicy(Policy policy) { policy_ = policy; }

  // A new queue; the first one made is the main queue (0).
  int addQueue(std::string name);
  const std::string& queueName(int queue) const { return queues_[queue].name; }

  Nanos now() const { return now_; }
  std::uint64_t steps() const { return steps_; }

  // The context of the running task (none between tasks).
  const Context& context() const { return stack_.empty() ? none_ : stack_.back().context; }
  // The queue of the running task; -1 between tasks.
  int currentQueue() const { return stack_.empty() ? -1 : stack_.back().queue; }
  // An id of the running task, unique in the run (0 between tasks).
  std::uint64_t currentTask() const { return stack_.empty() ? 0 : stack_.back().id; }

  // `task` joins the end of `queue` now.
  void post(int queue, Context context, std::string what, Task task);
  // `task` joins the end of `queue` at `when` (now, when that has passed).
  void at(Nanos when, int queue, Context context, std::string what, Task task);

  // Runs one task, moving time to the next timer first when no queue can run. False when there
  // is nothing left: no task and no timer.
  bool step();
  // Runs tasks, and moves time, until `until` (then time stands at `until`), or until `stop`
  // says so after a task.
  void runUntil(Nanos until, const std::function<bool()>& stop = {});
  // Whether no task is waiting and no timer is due at any time.
  bool quiet() const;
  // Timers not yet due.
  std::size_t timers() const { return timers_.size(); }

  // Holds the running task's queue (and every queue on the stack) while the others run, until
  // `done` is true or time reaches `deadline`. Returns `done`'s last answer.
  bool block(Nanos deadline, const std::function<bool()>& done);
  // Whether a task of the main queue is running (or held inside a wait), and the time at which
  // the last one ended: a timer due before then could not run before then.
  bool mainBusy() const { return !queues_.empty() && queues_[0].busy > 0; }
  Nanos mainFreeAt() const { return mainFreeAt_; }

  // Drops every task and timer left, unrun (the process ends).
  void clear();

  // Runs after every task, with the task's id (the oracle's check).
  void setAfterTask(std::function<void(std::uint64_t task)> afterTask) {
    afterTask_ = std::move(afterTask);
  }

 private:
  struct Entry {
    Context context;
    std::string what;
    Task task;
  };
  struct Queue {
    std::string name;
    std::deque<Entry> ready;
    int busy = 0;  // tasks of this queue on the stack
  };
  struct Frame {
    int queue;
    Context context;
    std::uint64_t id;
  };
  struct Timer {
    int queue;
    Entry entry;
  };

  // Runs one task of a queue that can run; false when none can.
  bool runOne();
  // Moves time to the next timer and lets every timer due then into its queue; false when there
  // is none, or when it is later than `limit`.
  bool advance(Nanos limit);

  Random& random_;
  Trace& trace_;
  Policy policy_ = Policy::uniform;
  std::deque<Queue> queues_;  // a deque: a new queue never moves the others
  std::map<std::pair<Nanos, std::uint64_t>, Timer> timers_;
  std::vector<Frame> stack_;
  std::vector<int> runnable_;  // scratch
  Context none_;
  Nanos now_ = 0;
  std::uint64_t order_ = 0;
  std::uint64_t steps_ = 0;
  std::uint64_t taskIds_ = 0;
  Nanos mainFreeAt_ = 0;
  std::function<void(std::uint64_t)> afterTask_;
};

}  // namespace tvx::simulation
