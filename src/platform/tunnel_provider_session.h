#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/once_callback.h"
#include "platform/system_error.h"
#include "platform/vpn_status.h"

namespace tvx {

class TunnelProviderManager;

// The connection of a tunnel configuration: its status, start, stop and messages to the running
// provider. Every entry may be called from any thread.
class TunnelProviderSession {
 public:
  using StartOptions = std::map<std::string, std::string>;
  // Runs once with the outcome of a provider message: at once, on the sending thread, with the
  // error when the message cannot be sent; otherwise later, on a thread of the system's
  // choosing, with no error and the provider's reply data (absent when the provider gave none).
  using ProviderReply =
      OnceCallback<void(std::optional<SystemError> error, std::optional<std::string> reply)>;

  virtual ~TunnelProviderSession() = default;

  // The status now. A configuration that has not been saved is Invalid.
  virtual VPNStatus status() const = 0;

  // The configuration this connection belongs to.
  virtual std::shared_ptr<TunnelProviderManager> manager() const = 0;

  // Asks the system to start the tunnel with `options`. Synchronous: returns the error, or
  // nothing when the request was taken; the new status arrives later by notification.
  virtual std::optional<SystemError> startTunnel(const StartOptions& options) = 0;

  // Asks the system to stop the tunnel. No result; the new status arrives by notification.
  virtual void stopTunnel() = 0;

  // Sends `message` (bytes) to the running provider; `reply` runs once with the outcome.
  virtual void sendProviderMessage(std::string message, ProviderReply reply) = 0;
};

}  // namespace tvx
