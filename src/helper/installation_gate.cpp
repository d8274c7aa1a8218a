/*
 * One caller runs the installation while those arriving meanwhile block, each on its own
 * semaphore, and return a copy of its outcome. The mutex guards the flag and the list but is not
 * held during the installation.
 */
#include "helper/installation_gate.h"

#include <chrono>

namespace tvx {

namespace {

// A waiter waits for as long as the administrator takes, a slice at a time.
constexpr std::chrono::nanoseconds kWaitSlice = std::chrono::hours(1);

}  // namespace

InstallationGate::Outcome InstallationGate::run(const std::function<Outcome()>& install) {
  std::shared_ptr<Waiting> waiting;
  {
    std::lock_guard lock(mutex_);
    if (running_) {
      waiting = std::make_shared<Waiting>();
      waiting->done = semaphores_.make(0);
      waiting_.push_back(waiting);
    } else {
      running_ = true;
    }
  }
  if (waiting) {
    while (!waiting->done->wait(kWaitSlice)) {
    }
    std::lock_guard lock(mutex_);
    return *waiting->outcome;
  }

  Outcome outcome = install();
  std::vector<std::shared_ptr<Waiting>> done;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    // Emptying the list under the same lock that clears the flag makes a later caller start a new
    // installation, not join a finished one.
    done.swap(waiting_);
    for (auto& w : done) w->outcome = outcome;
  }
  for (auto& w : done) w->done->signal();
  return outcome;
}

}  // namespace tvx
