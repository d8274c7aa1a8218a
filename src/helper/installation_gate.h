#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "channel/result.h"
#include "helper/xpc_error.h"
#include "platform/semaphore.h"

namespace tvx {

// The installations of the helper in one process, one at a time. They are asked for on the main
// thread (connecting) and on a connection's queue (the update check), each holding its thread
// while the administrator's prompt is open: without the gate the two could run at once, with two
// prompts over the same files. The first runs; one asked for while it runs waits for it (on its
// own thread, through the Semaphore port) and takes its outcome, without asking the
// administrator again. Any thread.
class InstallationGate {
 public:
  using Outcome = Result<std::monostate, XPCError>;

  // `semaphores` outlives the gate.
  explicit InstallationGate(Semaphores& semaphores) : semaphores_(semaphores) {}

  // Runs `install` unless an installation runs already; then waits for that one and gives its
  // outcome.
  Outcome run(const std::function<Outcome()>& install);

 private:
  struct Waiting {
    std::shared_ptr<Semaphore> done;
    std::optional<Outcome> outcome;  // set, under the lock, before `done` is signalled
  };

  Semaphores& semaphores_;
  std::mutex mutex_;
  bool running_ = false;
  std::vector<std::shared_ptr<Waiting>> waiting_;
};

}  // namespace tvx
