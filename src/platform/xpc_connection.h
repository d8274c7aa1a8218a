#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/once_callback.h"
#include "platform/xpc_remote_object.h"

namespace tvx {

// One connection to a named service (NSXPCConnection). It has its own serial queue: replies,
// error handlers and the two connection handlers run there, one at a time, never on the main
// thread. Configure it, then resume() it once; every entry may be called from any thread.
class XpcConnection {
 public:
  virtual ~XpcConnection() = default;

  // Names the protocol that the remote side implements; proxies conform to it.
  virtual void setRemoteObjectInterface(std::string protocolName) = 0;

  // Runs once, when the connection becomes unusable for good.
  virtual void setInvalidationHandler(OnceCallback<void()> handler) = 0;

  // Runs each time the remote side goes away while the connection stays usable; the next
  // message reaches the service again.
  virtual void setInterruptionHandler(std::function<void()> handler) = 0;

  // Starts the connection. Messages sent before this wait for it.
  virtual void resume() = 0;

  // A proxy whose undeliverable messages go to `errorHandler`. The proxy keeps the connection
  // alive; may be null when the connection cannot make one.
  virtual std::shared_ptr<XpcRemoteObject> remoteObjectProxy(XpcErrorHandler errorHandler) = 0;
};

}  // namespace tvx
