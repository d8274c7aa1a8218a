#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/once_callback.h"
#include "platform/system_error.h"
#include "platform/tunnel_provider_manager.h"
#include "platform/tunnel_provider_session.h"

namespace tvx {

// The system's store of the application's tunnel configurations and its VPN status
// notifications. Every entry may be called from any thread.
class NetworkExtension {
 public:
  using Managers = std::vector<std::shared_ptr<TunnelProviderManager>>;
  // Runs once, on a thread of the system's choosing: the list (possibly empty, in the system's
  // order) and no error, or an empty list and the error.
  using LoadCompletion = OnceCallback<void(Managers managers, std::optional<SystemError> error)>;
  // Runs on the main queue once per status change of any configuration, with the connection
  // whose status changed.
  using StatusHandler = std::function<void(const std::shared_ptr<TunnelProviderSession>&)>;

  // Registration of a status handler. The handler is called while the token exists; destroying
  // the token removes the registration (a delivery already running finishes).
  class ObservationToken {
   public:
    virtual ~ObservationToken() = default;
  };

  virtual ~NetworkExtension() = default;

  // Loads all of the application's saved tunnel configurations, each as a new object.
  virtual void loadAllFromPreferences(LoadCompletion completion) = 0;

  // A new configuration, not yet saved: disabled, no protocol, no description.
  virtual std::shared_ptr<TunnelProviderManager> makeManager() = 0;

  // Observes the status changes of every configuration, delivered on the main queue.
  virtual std::unique_ptr<ObservationToken> observeStatusChanges(StatusHandler handler) = 0;
};

}  // namespace tvx
