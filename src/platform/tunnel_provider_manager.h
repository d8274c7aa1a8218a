#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/once_callback.h"
#include "platform/system_error.h"
#include "platform/tunnel_provider_protocol.h"
#include "platform/tunnel_provider_session.h"

namespace tvx {

// One tunnel configuration of the application, as loaded from the system's VPN preferences or
// newly made. The setters change it in memory only; saveToPreferences() makes them take effect.
// Thread-safe.
class TunnelProviderManager {
 public:
  using SaveCompletion = OnceCallback<void(std::optional<SystemError> error)>;

  virtual ~TunnelProviderManager() = default;

  virtual bool isEnabled() const = 0;
  virtual void setEnabled(bool enabled) = 0;

  virtual std::optional<TunnelProviderProtocol> protocolConfiguration() const = 0;
  virtual void setProtocolConfiguration(std::optional<TunnelProviderProtocol> protocol) = 0;

  virtual std::optional<std::string> localizedDescription() const = 0;
  virtual void setLocalizedDescription(std::optional<std::string> description) = 0;

  // Saves the configuration. `completion` runs exactly once, on a thread of the system's
  // choosing, with the error or nothing.
  virtual void saveToPreferences(SaveCompletion completion) = 0;

  // The configuration's connection. The same object for the life of this manager.
  virtual std::shared_ptr<TunnelProviderSession> connection() = 0;
};

}  // namespace tvx
