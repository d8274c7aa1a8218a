#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/xpc_remote_object.h"

namespace tvx::sim {

// The serial queue of one simulated Xpc connection: a thread of its own running an event loop,
// and on it everything the connection does (see SimXpcConnection): connecting to the service's
// daemon and launching it on demand, writing request frames, reading replies, and running the
// replies, the error handlers and the connection's handlers. That thread alone reads and writes
// the socket; the entries below may be called from any thread and post to it, in order.
class ConnectionQueue {
 public:
  struct Service {
    std::string name;
    std::filesystem::path socket;
    std::filesystem::path program;  // launched on demand when it exists
    std::chrono::milliseconds launchWait{2000};
    // The program is launched only when it, its job description and every folder from the
    // system root down to them are trusted (TrustedPath); otherwise the connection is
    // invalidated with one diagnostic line.
    std::filesystem::path systemRoot;
    std::filesystem::path jobDescription;
  };

  struct Message {
    std::vector<std::uint8_t> body;  // [operation, arguments...]
    XpcReplyHandler reply;           // none: the message wants no reply
    std::shared_ptr<const XpcErrorHandler> error;
  };

  // A queue for `service`; none: a service the system does not know, which invalidates the
  // connection with the first message.
  explicit ConnectionQueue(std::optional<Service> service);
  // Waits for the queue's thread, which end() lets finish. Never on that thread itself.
  ~ConnectionQueue();
  ConnectionQueue(const ConnectionQueue&) = delete;
  ConnectionQueue& operator=(const ConnectionQueue&) = delete;

  // Any thread.
  void setInvalidationHandler(OnceCallback<void()> handler);
  void setInterruptionHandler(std::function<void()> handler);
  void resume();
  void send(Message message);
  // Every message still pending goes to its error handler as invalidated, the connection's
  // handlers do not run any more, and the thread finishes once the I/O under way has ended.
  // After the last send(); later calls do nothing.
  void end();

  // Whether the caller runs on the queue's thread.
  bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }
  // Whether the thread has finished (after end()): destroying the queue then does not wait.
  bool finished() const { return finished_.load(); }

 private:
  class Link;

  asio::io_context io_;
  std::unique_ptr<Link> link_;  // lives on the thread; destroyed after it has finished
  std::atomic<bool> ended_{false};
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

}  // namespace tvx::sim
