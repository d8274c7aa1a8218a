#include "xpc/connection_queues.h"

namespace tvx::sim {

ConnectionQueues::~ConnectionQueues() {
  for (auto& queue : queues_) queue->end();
  queues_.clear();
}

ConnectionQueue& ConnectionQueues::start(std::optional<ConnectionQueue::Service> service) {
  std::list<std::unique_ptr<ConnectionQueue>> finished;
  std::lock_guard lock(mutex_);
  // Queues that ended on their own thread; their threads have returned, so nothing waits here.
  for (auto it = queues_.begin(); it != queues_.end();) {
    auto next = std::next(it);
    if ((*it)->finished()) finished.splice(finished.end(), queues_, it);
    it = next;
  }
  queues_.push_back(std::make_unique<ConnectionQueue>(std::move(service)));
  return *queues_.back();
}

void ConnectionQueues::end(ConnectionQueue& queue) {
  queue.end();
  if (queue.isCurrent()) return;
  std::unique_ptr<ConnectionQueue> ended;
  {
    std::lock_guard lock(mutex_);
    for (auto it = queues_.begin(); it != queues_.end(); ++it) {
      if (it->get() == &queue) {
        ended = std::move(*it);
        queues_.erase(it);
        break;
      }
    }
  }
  // Waits for its thread, outside the lock: its handlers may start other connections.
}

}  // namespace tvx::sim
