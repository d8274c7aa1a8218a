/*
 * Picks and runs the tasks of the simulated queues. The loops try the same things in the same
 * order: let a held task go on, run a task from a free queue, then move time. When a task calls
 * block(), its stack stops there and a new worker takes over the loop, until it gives the baton to
 * a held task or back to the caller. The mutex guards only the handover, so other state may be
 * touched only by the baton's holder.
 */
#include "scheduler.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tvx::simulation {

const char* causeName(Cause cause) {
  switch (cause) {
    case Cause::model:
      return "model";
    case Cause::workload:
      return "workload";
    case Cause::posted:
      return "posted";
    case Cause::timer:
      return "timer";
    case Cause::reply:
      return "reply";
    case Cause::failure:
      return "failure";
    case Cause::connection:
      return "connection";
    case Cause::completion:
      return "completion";
    case Cause::notification:
      return "notification";
  }
  return "?";
}

Scheduler::Scheduler(Random& random, Trace& trace) : random_(random), trace_(trace) {
  root_.running = true;
  active_ = &root_;
}

// A worker still held in block() would never get the baton again and the join would hang, so the
// check comes first.
Scheduler::~Scheduler() {
  if (!waiters_.empty()) {
    std::fputs("simulation: a task was still held when its scheduler went\n", stderr);
    std::abort();
  }
  // Every worker has given its baton away for good, and ends (or has ended).
  for (std::thread& worker : workers_) worker.join();
}

int Scheduler::addQueue(std::string name) {
  queues_.emplace_back();
  queues_.back().name = std::move(name);
  return static_cast<int>(queues_.size()) - 1;
}

void Scheduler::post(int queue, Context context, std::string what, Task task) {
  queues_[queue].ready.push_back(Entry{context, std::move(what), std::move(task)});
}

void Scheduler::at(Nanos when, int queue, Context context, std::string what, Task task) {
  if (when <= now_) {
    post(queue, context, std::move(what), std::move(task));
    return;
  }
  // The counter breaks ties: two timers asked for time 50 get keys such as (50, 0) and (50, 1),
  // and come out in that order.
  timers_.emplace(std::make_pair(when, order_++),
                  Timer{queue, Entry{context, std::move(what), std::move(task)}});
}

bool Scheduler::runOne() {
  runnable_.clear();
  for (int q = 0; q < static_cast<int>(queues_.size()); ++q) {
    if (!queues_[q].ready.empty() && queues_[q].busy == 0) runnable_.push_back(q);
  }
  if (runnable_.empty()) return false;
  int q;
  bool mainCanRun = runnable_.front() == 0;
  if (policy_ == Policy::mainFirst && mainCanRun) {
    q = 0;
  } else if (policy_ == Policy::mainLast && mainCanRun && runnable_.size() > 1) {
    // The list is ascending, so queue 0 is in front when it can run. With {0, 2, 5}, below(2)
    // gives 0 or 1, which picks queue 2 or 5.
    q = runnable_[1 + random_.below(runnable_.size() - 1)];
  } else {
    q = runnable_[random_.below(runnable_.size())];
  }
  Entry entry = std::move(queues_[q].ready.front());
  queues_[q].ready.pop_front();

  ++steps_;
  std::string line = queues_[q].name;
  line += ' ';
  line += entry.what;
  if (entry.context.call != 0) {
    line += " call ";
    line += std::to_string(entry.context.call);
  }
  trace_.line(now_, line);

  ++queues_[q].busy;
  Fiber* self = active_;
  std::uint64_t id = ++taskIds_;
  self->frame = Frame{q, entry.context, id};
  std::move(entry.task).run();  // may hold its fiber; this fiber runs again when it goes on
  self->frame.reset();
  if (--queues_[q].busy == 0 && q == 0) mainFreeAt_ = now_;
  if (afterTask_) afterTask_(id);
  return true;
}

std::optional<Scheduler::Waiter> Scheduler::readyWaiter() {
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if ((*it->done)() || now_ >= it->deadline) {
      Waiter ready = *it;
      waiters_.erase(it);
      return ready;
    }
  }
  return std::nullopt;
}

// With limit 10, a held task's deadline at 30 and a timer at 20, the limit becomes 30 and time
// moves to 20, past what the caller asked.
bool Scheduler::advance(Nanos limit) {
  Nanos next = INT64_MAX;
  if (!timers_.empty()) next = timers_.begin()->first.first;
  for (const Waiter& waiter : waiters_) {
    next = std::min(next, waiter.deadline);
    limit = std::max(limit, waiter.deadline);  // a held task ends before any limit counts
  }
  if (next == INT64_MAX || next > limit) return false;
  now_ = std::max(now_, next);
  while (!timers_.empty() && timers_.begin()->first.first <= now_) {
    auto node = timers_.extract(timers_.begin());
    Timer& timer = node.mapped();
    queues_[timer.queue].ready.push_back(std::move(timer.entry));
  }
  return true;
}

bool Scheduler::rootTurn(Nanos limit) {
  if (std::optional<Waiter> ready = readyWaiter()) {
    // Set before the switch: when the resumed task ends or holds again, the worker then in its
    // loop sees the flag and gives the baton back.
    rootSuspended_ = true;
    switchTo(*ready->fiber);
    return true;
  }
  if (runOne()) return true;
  return advance(limit);
}

bool Scheduler::step() {
  for (;;) {
    if (std::optional<Waiter> ready = readyWaiter()) {
      rootSuspended_ = true;
      switchTo(*ready->fiber);
      return true;
    }
    if (runOne()) return true;
    if (!advance(INT64_MAX)) return false;
  }
}

void Scheduler::runUntil(Nanos until, const std::function<bool()>& stop) {
  for (;;) {
    if (waiters_.empty() && stop && stop()) return;
    if (!rootTurn(until)) break;
  }
  // A held task may have taken time past `until` already, and time must not go back.
  if (now_ < until) now_ = until;
}

void Scheduler::settle() {
  while (!waiters_.empty()) rootTurn(INT64_MAX);
}

bool Scheduler::quiet() const {
  if (!timers_.empty() || !waiters_.empty()) return false;
  for (const Queue& q : queues_) {
    if (!q.ready.empty()) return false;
  }
  return true;
}

// `done` is kept by address, which works because this stack stays parked until its waiter is off
// the list. The condition is asked once more at the end, so a deadline reached with it still unmet
// gives false.
bool Scheduler::block(Nanos deadline, const std::function<bool()>& done) {
  waiters_.push_back(Waiter{active_, deadline, &done});
  switchTo(startWorker());
  // A loop found that this task may go on, and gave it the baton.
  return done();
}

Scheduler::Fiber& Scheduler::startWorker() {
  workerFibers_.push_back(std::make_unique<Fiber>());
  Fiber* fiber = workerFibers_.back().get();
  workers_.emplace_back([this, fiber] {
    {
      std::unique_lock lock(baton_);
      // The predicate covers a baton given before this thread began to wait. The lock is released
      // before serve(), which takes the same mutex to hand over.
      fiber->wake.wait(lock, [fiber] { return fiber->running; });
    }
    serve();
  });
  return *fiber;
}

void Scheduler::serve() {
  for (;;) {
    // The caller's loop, when it waits for the baton, takes over again: this stack is no
    // longer needed.
    if (rootSuspended_) {
      rootSuspended_ = false;
      handOver(root_);
      return;
    }
    if (std::optional<Waiter> ready = readyWaiter()) {
      handOver(*ready->fiber);
      return;
    }
    if (runOne()) continue;
    if (!advance(INT64_MAX)) {
      // A worker runs only while a task is held or the caller's loop waits.
      std::fputs("simulation: a worker found nothing to run and nothing held\n", stderr);
      std::abort();
    }
  }
}

void Scheduler::switchTo(Fiber& to) {
  std::unique_lock lock(baton_);
  Fiber* self = active_;
  self->running = false;
  to.running = true;
  active_ = &to;
  to.wake.notify_one();
  // The lock is held from the change of flags until this wait releases it, so the other thread
  // cannot go on in between.
  self->wake.wait(lock, [self] { return self->running; });
}

void Scheduler::handOver(Fiber& to) {
  std::lock_guard lock(baton_);
  active_->running = false;
  to.running = true;
  active_ = &to;
  to.wake.notify_one();
}

void Scheduler::clear() {
  if (!waiters_.empty()) {
    std::fputs("simulation: clear() with a task still held\n", stderr);
    std::abort();
  }
  // Destroying a task may release objects that call back into the scheduler, so the entries go to
  // a local first and the member is already empty by then.
  auto timers = std::move(timers_);
  timers_.clear();
  timers.clear();
  for (Queue& q : queues_) {
    auto ready = std::move(q.ready);
    q.ready.clear();
    ready.clear();
  }
}

}  // namespace tvx::simulation
