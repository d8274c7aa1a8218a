#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

// Simulated serial queues in virtual time. Each queue keeps its own order; when several can run,
// the generator picks which goes next; time moves only when none can, to the next due timer (or
// the deadline of a held task). Timers due at the same moment enter their queues in the order
// they were asked for; a task given for "now" goes after every task already due, as the main
// queue's contract says.
//
// A task that holds its thread (a wait, a prompt) calls block(): its queue stays held, and the
// others run meanwhile, until its condition holds or its deadline comes. Held tasks may wait for
// one another in any order (an installation waiting for one that another queue holds open), so
// each held task keeps a thread of its own: one thread runs at any moment and hands over to the
// next explicitly, in an order the seed alone decides. The threads are the simulation's own
// stacks, never concurrency.
class Scheduler {
 public:
  using Task = OnceCallback<void()>;

  // How the next queue is chosen among those that can run: any of them alike, or the main queue
  // first whenever it can run, or the main queue last (the others always go before it).
  enum class Policy { uniform, mainFirst, mainLast };

  Scheduler(Random& random, Trace& trace);
  // Every held task must have ended (see settle()).
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  void setPolicy(Policy policy) { policy_ = policy; }

  // A new queue; the first one made is the main queue (0).
  int addQueue(std::string name);
  const std::string& queueName(int queue) const { return queues_[queue].name; }

  Nanos now() const { return now_; }
  std::uint64_t steps() const { return steps_; }

  // The context of the running task (none between tasks).
  const Context& context() const { return active_->frame ? active_->frame->context : none_; }
  // The queue of the running task; -1 between tasks.
  int currentQueue() const { return active_->frame ? active_->frame->queue : -1; }
  // An id of the running task, unique in the run (0 between tasks).
  std::uint64_t currentTask() const { return active_->frame ? active_->frame->id : 0; }

  // `task` joins the end of `queue` now.
  void post(int queue, Context context, std::string what, Task task);
  // `task` joins the end of `queue` at `when` (now, when that has passed).
  void at(Nanos when, int queue, Context context, std::string what, Task task);

  // Runs one task (or lets a held task go on), moving time to the next timer first when nothing
  // can run. False when there is nothing left: no task, no timer and no held task.
  bool step();
  // Runs tasks, and moves time, until `until` (then time stands at `until`), or until `stop`
  // says so after a task; held tasks end first in either case.
  void runUntil(Nanos until, const std::function<bool()>& stop = {});
  // Runs until no task is held.
  void settle();
  // Whether no task is waiting, held, or due at any time.
  bool quiet() const;
  // Timers not yet due.
  std::size_t timers() const { return timers_.size(); }

  // Holds the running task's queue while the others run, until `done` is true or time reaches
  // `deadline`. Returns `done`'s last answer.
  bool block(Nanos deadline, const std::function<bool()>& done);

  // Whether a task of the main queue is running (or held), and the time at which the last one
  // ended: a timer due before then could not run before then.
  bool mainBusy() const { return !queues_.empty() && queues_[0].busy > 0; }
  Nanos mainFreeAt() const { return mainFreeAt_; }

  // Drops every task and timer left, unrun (the process ends). No task may be held.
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
    int busy = 0;  // its task is running or held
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
  // One stack: the caller's (the root) or a worker's. Runs only while it holds the baton.
  struct Fiber {
    std::condition_variable wake;
    bool running = false;
    std::optional<Frame> frame;  // the task it runs
  };
  struct Waiter {
    Fiber* fiber;
    Nanos deadline;
    const std::function<bool()>* done;
  };

  // Runs one task of a queue that can run; false when none can.
  bool runOne();
  // The first held task that may go on (its condition holds, or its deadline has come); taken
  // off the list. None when none may.
  std::optional<Waiter> readyWaiter();
  // Moves time to the next timer or held task's deadline, whichever comes first, and lets every
  // timer due then into its queue; false when there is neither, or it is later than `limit`
  // (held tasks' deadlines are never beyond any limit).
  bool advance(Nanos limit);
  // One turn of the caller's loop: a held task goes on (the caller waits until it is back), a
  // task runs, or time moves. False when nothing could be done before `limit`.
  bool rootTurn(Nanos limit);
  // A worker's loop: runs until it gives the baton away for good.
  void serve();
  Fiber& startWorker();
  // Gives the baton to `to`; the calling fiber waits until it is given back.
  void switchTo(Fiber& to);
  // Gives the baton to `to`; the calling fiber ends.
  void handOver(Fiber& to);

  Random& random_;
  Trace& trace_;
  Policy policy_ = Policy::uniform;
  std::deque<Queue> queues_;  // a deque: a new queue never moves the others
  std::map<std::pair<Nanos, std::uint64_t>, Timer> timers_;
  std::vector<int> runnable_;  // scratch
  Context none_;
  Nanos now_ = 0;
  std::uint64_t order_ = 0;
  std::uint64_t steps_ = 0;
  std::uint64_t taskIds_ = 0;
  Nanos mainFreeAt_ = 0;
  std::function<void(std::uint64_t)> afterTask_;

  std::mutex baton_;
  Fiber root_;
  Fiber* active_;
  bool rootSuspended_ = false;   // the caller's loop gave the baton to a held task
  std::vector<Waiter> waiters_;  // in the order they began to wait
  std::vector<std::unique_ptr<Fiber>> workerFibers_;
  std::vector<std::thread> workers_;
};

}  // namespace tvx::simulation
