#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/xpc_connection.h"

namespace tvx::sim {

// An Xpc connection of the simulated machine: frames over a Unix socket to the service's
// daemon. It reaches the service lazily, with the first message: when it cannot connect (no
// socket file, or connection refused) and the service's program exists, it launches the program
// detached as `PROGRAM --socket SOCKET` and retries for up to two seconds (launching again every
// quarter second, since an instance started while a dying one still holds the socket's lock
// ends at once).
// A peer that closes an
// established connection interrupts it: messages waiting for a reply go to their error handler,
// the interruption handler runs once, and the next message connects again (launching on
// demand). A service that cannot be reached or launched invalidates the connection: the
// invalidation handler runs once and every message from then on goes to its error handler.
//
// All of this happens on the connection's own serial queue, a thread of its own, where the
// handlers, replies and error handlers run too. One shortcut: while the connection is
// established and the queue has nothing left to write, send() writes the request frame to the
// socket on the calling thread (never waiting for room: what does not fit goes to the queue),
// which spares the queue's thread a wake-up per message; messages keep their order. No entry
// ever blocks its caller.
//
// Every message is either delivered (its reply handler runs, or, without reply, it was written
// whole to a daemon that did not go away with it) or its error handler runs, once. The
// connection lives as long as its proxies; the last one to go ends the queue, and whatever is
// still pending then goes to its error handler as invalidated.
class SimXpcConnection : public XpcConnection,
                         public std::enable_shared_from_this<SimXpcConnection> {
 public:
  struct Service {
    std::string name;
    std::filesystem::path socket;
    std::filesystem::path program;  // launched on demand when it exists
    std::chrono::milliseconds launchWait{2000};
  };

  // A connection to `service`; none: a service the system does not know, which invalidates the
  // connection with the first message.
  explicit SimXpcConnection(std::optional<Service> service);
  ~SimXpcConnection() override;

  void setRemoteObjectInterface(std::string protocolName) override;
  void setInvalidationHandler(std::function<void()> handler) override;
  void setInterruptionHandler(std::function<void()> handler) override;
  void resume() override;
  std::shared_ptr<XpcRemoteObject> remoteObjectProxy(XpcErrorHandler errorHandler) override;

  // Queues one message; see XpcRemoteObject::send. Any thread.
  void send(std::vector<std::uint8_t> body, XpcReplyHandler reply, XpcErrorHandler errorHandler);
  // The same with an error handler shared by many messages (a proxy's).
  void send(std::vector<std::uint8_t> body, XpcReplyHandler reply,
            std::shared_ptr<const XpcErrorHandler> errorHandler);

  std::string remoteInterface() const;

 private:
  class Queue;

  mutable std::mutex mutex_;
  std::string interface_;
  Queue* queue_;  // owned by the queue's thread, which deletes it when it ends
  std::thread thread_;
};

}  // namespace tvx::sim
