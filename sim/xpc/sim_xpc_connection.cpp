/*
 * Passes an Xpc connection's messages and handlers on to its serial queue, and itself keeps just
 * the interface name, under a mutex. Proxies feed messages in through send(), each with its
 * proxy's error handler. A proxy owns a share of the connection, so the queue cannot be ended
 * while one can still send.
 */
#include "xpc/sim_xpc_connection.h"

namespace tvx::sim {

namespace {

class RemoteObject : public XpcRemoteObject {
 public:
  RemoteObject(std::shared_ptr<SimXpcConnection> connection, XpcErrorHandler errorHandler)
      : connection_(std::move(connection)),
        errorHandler_(std::make_shared<const XpcErrorHandler>(std::move(errorHandler))) {}

  bool conformsTo(std::string_view protocolName) const override {
    // Until an interface is set its name is empty, and without the first test "" would conform.
    return !protocolName.empty() && connection_->remoteInterface() == protocolName;
  }
  void send(std::vector<std::uint8_t> body, XpcReplyHandler reply) override {
    // The message shares the error handler, not the proxy, so pending messages do not keep the
    // connection alive.
    connection_->send(std::move(body), std::move(reply), errorHandler_);
  }

 private:
  std::shared_ptr<SimXpcConnection> connection_;
  // Shared by the proxy's messages rather than copied into each.
  std::shared_ptr<const XpcErrorHandler> errorHandler_;
};

}  // namespace

SimXpcConnection::SimXpcConnection(ConnectionQueues& queues, std::optional<Service> service)
    : queues_(queues), queue_(queues.start(std::move(service))) {}

SimXpcConnection::~SimXpcConnection() {
  // On another thread this destroys the queue, so queue_ must not be used afterwards.
  queues_.end(queue_);
}

void SimXpcConnection::setRemoteObjectInterface(std::string protocolName) {
  std::lock_guard lock(mutex_);
  interface_ = std::move(protocolName);
}

std::string SimXpcConnection::remoteInterface() const {
  std::lock_guard lock(mutex_);
  return interface_;
}

void SimXpcConnection::setInvalidationHandler(OnceCallback<void()> handler) {
  queue_.setInvalidationHandler(std::move(handler));
}

void SimXpcConnection::setInterruptionHandler(std::function<void()> handler) {
  queue_.setInterruptionHandler(std::move(handler));
}

void SimXpcConnection::resume() {
  queue_.resume();
}

std::shared_ptr<XpcRemoteObject> SimXpcConnection::remoteObjectProxy(XpcErrorHandler errorHandler) {
  // shared_from_this() throws std::bad_weak_ptr unless a shared_ptr already owns the connection.
  return std::make_shared<RemoteObject>(shared_from_this(), std::move(errorHandler));
}

void SimXpcConnection::send(std::vector<std::uint8_t> body, XpcReplyHandler reply,
                            std::shared_ptr<const XpcErrorHandler> errorHandler) {
  queue_.send({std::move(body), std::move(reply), std::move(errorHandler)});
}

}  // namespace tvx::sim
