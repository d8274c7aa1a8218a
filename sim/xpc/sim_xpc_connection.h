#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/xpc_connection.h"
#include "xpc/connection_queue.h"
#include "xpc/connection_queues.h"

namespace tvx::sim {

// An Xpc connection of the simulated machine: frames over a Unix socket to the service's
// daemon. It reaches the service lazily, with the first message: when it cannot connect (no
// socket file, or connection refused) and the service's program exists, it launches the program
// detached as `PROGRAM --socket SOCKET` and retries for up to two seconds (launching again every
// quarter second, since an instance started while a dying one still holds the socket's lock
// ends at once). It sends to a socket only when both the socket file and the process listening
// on it (its credentials as the kernel gives them) belong to root or to this process's user;
// any other socket counts as none (one diagnostic line), so that the service is launched and
// its daemon takes the socket's place. Nor does it write to a listener whose process has begun
// to exit (a killed daemon closes its descriptors one by one, and its listening socket can
// outlive the connection it dropped): it closes that socket and tries again until the listener
// is gone, for up to the launch wait. The program is launched only when it, its job
// description and every folder from the system root down to them are trusted (TrustedPath);
// otherwise the connection is invalidated, with one diagnostic line. A peer that closes an
// established connection interrupts it: messages waiting for a reply go to their error handler, the
// interruption handler runs once, and the next message connects again (launching on demand). A
// service that cannot be reached or launched invalidates the connection: the invalidation handler
// runs once and every message from then on goes to its error handler.
//
// All of this happens on the connection's own serial queue (ConnectionQueue), a thread of its
// own and the only one that touches the socket, where the handlers, replies and error handlers
// run too. Every entry posts to it and returns at once, whatever thread calls it.
//
// Every message is either delivered (its reply handler runs, or, without reply, it was written
// whole to the daemon) or its error handler runs, once. The
// connection lives as long as its proxies; the last one to go ends the queue, and whatever is
// still pending then goes to its error handler as invalidated. The queue belongs to the
// factory's ConnectionQueues, which must outlive the connection.
class SimXpcConnection : public XpcConnection,
                         public std::enable_shared_from_this<SimXpcConnection> {
 public:
  using Service = ConnectionQueue::Service;

  // A connection to `service` on a queue started in `queues`; none: a service the system does
  // not know, which invalidates the connection with the first message.
  SimXpcConnection(ConnectionQueues& queues, std::optional<Service> service);
  // Ends the queue: from another thread, once the queue has finished; on the queue's own
  // thread, at once (the queue finishes after the handler that let go of the connection).
  ~SimXpcConnection() override;

  void setRemoteObjectInterface(std::string protocolName) override;
  void setInvalidationHandler(OnceCallback<void()> handler) override;
  void setInterruptionHandler(std::function<void()> handler) override;
  void resume() override;
  std::shared_ptr<XpcRemoteObject> remoteObjectProxy(XpcErrorHandler errorHandler) override;

  // Queues one message; see XpcRemoteObject::send. Any thread. `errorHandler` may be shared by
  // many messages (a proxy's).
  void send(std::vector<std::uint8_t> body, XpcReplyHandler reply,
            std::shared_ptr<const XpcErrorHandler> errorHandler);

  std::string remoteInterface() const;

 private:
  ConnectionQueues& queues_;
  ConnectionQueue& queue_;
  mutable std::mutex mutex_;
  std::string interface_;
};

}  // namespace tvx::sim
