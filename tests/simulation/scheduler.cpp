#include "scheduler.h"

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
  std::uint64_t id = ++taskIds_;
  stack_.push_back(Frame{q, entry.context, id});
  std::move(entry.task).run();
  stack_.pop_back();
  if (--queues_[q].busy == 0 && q == 0) mainFreeAt_ = now_;
  if (afterTask_) afterTask_(id);
  return true;
}

bool Scheduler::advance(Nanos limit) {
  if (timers_.empty()) return false;
  Nanos next = timers_.begin()->first.first;
  if (next > limit) return false;
  now_ = next;
  while (!timers_.empty() && timers_.begin()->first.first == next) {
    auto node = timers_.extract(timers_.begin());
    Timer& timer = node.mapped();
    queues_[timer.queue].ready.push_back(std::move(timer.entry));
  }
  return true;
}

bool Scheduler::step() {
  for (;;) {
    if (runOne()) return true;
    if (!advance(INT64_MAX)) return false;
  }
}

void Scheduler::runUntil(Nanos until, const std::function<bool()>& stop) {
  for (;;) {
    if (stop && stop()) return;
    if (runOne()) continue;
    if (!advance(until)) break;
  }
  if (now_ < until) now_ = until;
}

bool Scheduler::quiet() const {
  if (!timers_.empty()) return false;
  for (const Queue& q : queues_) {
    if (!q.ready.empty()) return false;
  }
  return true;
}

void Scheduler::clear() {
  // What a dropped task holds may post nothing, but take the entries out first all the same.
  auto timers = std::move(timers_);
  timers_.clear();
  timers.clear();
  for (Queue& q : queues_) {
    auto ready = std::move(q.ready);
    q.ready.clear();
    ready.clear();
  }
}

bool Scheduler::block(Nanos deadline, const std::function<bool()>& done) {
  bool finished = false;
  for (;;) {
    if (done()) {
      finished = true;
      break;
    }
    if (runOne()) continue;
    if (!advance(deadline)) {
      if (now_ < deadline) now_ = deadline;
      finished = done();
      break;
    }
  }
  return finished;
}

}  // namespace tvx::simulation
