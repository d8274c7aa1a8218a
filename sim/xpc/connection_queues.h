#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "xpc/connection_queue.h"

namespace tvx::sim {

// The one owner of the queues of a factory's connections. A connection starts its queue here
// and ends it here when its last proxy goes. Ended from another thread, the queue is waited for
// and destroyed at once. Ended on its own thread (the last proxy went inside one of its
// handlers), it finishes after that handler and is destroyed by the next start(), or with this
// object. Any thread.
class ConnectionQueues {
 public:
  ConnectionQueues() = default;
  // Ends every queue still here and waits for each. The connections must be gone.
  ~ConnectionQueues();
  ConnectionQueues(const ConnectionQueues&) = delete;
  ConnectionQueues& operator=(const ConnectionQueues&) = delete;

  ConnectionQueue& start(std::optional<ConnectionQueue::Service> service);
  // Ends `queue` (ConnectionQueue::end()), once, after its connection's last send().
  void end(ConnectionQueue& queue);

 private:
  std::mutex mutex_;
  std::list<std::unique_ptr<ConnectionQueue>> queues_;
};

}  // namespace tvx::sim
