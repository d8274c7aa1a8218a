#include "tunnel/vpn_manager.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "platform/tunnel_provider_protocol.h"
#include "platform/vpn_status.h"
#include "tunnel/atomic_text.h"
#include "tunnel/provider_command.h"

namespace tvx {

class VPNManager::State : public std::enable_shared_from_this<VPNManager::State> {
 public:
  State(NetworkExtension& networkExtension, const Bundle& bundle, SystemLog& systemLog,
        CoreLibrary& coreLibrary)
      : networkExtension_(networkExtension),
        bundle_(bundle),
        systemLog_(systemLog),
        coreLibrary_(coreLibrary) {}

  AtomicText tlsMode, ip, port, hive, dnsProtocol, uploadSpeedLimit, downloadSpeedLimit, ipv6Enable,
      app, token, uid, device, version, state, rules, deviceApp, deviceName, deviceBrand,
      deviceModel, deviceOsVersion;
  std::atomic<bool> connected{false};

  NetworkExtension& networkExtension() { return networkExtension_; }
  CoreLibrary& coreLibrary() { return coreLibrary_; }

  bool observingStatus() const {
    std::lock_guard lock(observerMutex_);
    return statusChangeObserver_ != nullptr;
  }

  // Registration is checked and made in one step, so that two threads never register twice.
  void statusChangeObserverInit() {
    std::lock_guard lock(observerMutex_);
    if (statusChangeObserver_) return;
    std::weak_ptr<State> weak = weak_from_this();
    statusChangeObserver_ = networkExtension_.observeStatusChanges(
        [weak](const std::shared_ptr<TunnelProviderSession>& connection) {
          if (auto self = weak.lock()) self->statusChanged(connection);
        });
  }

  // Finding the configuration:
  // - load fails: handler(none, load error);
  // - the first configuration whose server address is "Tarvenix", enabled: handler(it, none);
  //   disabled, purpose "access" or "start": enable, save, handler(it, save error or none);
  //   disabled, any other purpose: the handler never runs;
  // - none, purpose "access" or "start": create and save one. A save without error registers the
  //   observer when it is not registered yet and then, for "start", loads again (the new
  //   configuration is found and the handler runs from there); otherwise handler(new, error);
  // - none, any other purpose: the "[vpn] reload init" line; the handler never runs.
  void reload(std::string purpose, ReloadHandler handler) {
    auto self = shared_from_this();
    networkExtension_.loadAllFromPreferences(
        [self, purpose = std::move(purpose), handler = std::move(handler)](
            NetworkExtension::Managers managers, std::optional<SystemError> error) mutable {
          self->loaded(std::move(purpose), std::move(handler), std::move(managers),
                       std::move(error));
        });
  }

  void access(Completion completion) {
    auto self = shared_from_this();
    reload(std::string(kPurposeAccess),
           [self, completion = std::move(completion)](
               std::shared_ptr<TunnelProviderManager> manager, std::optional<SystemError> error) {
             if (error) {
               completion(std::move(error));
               return;
             }
             self->statusChangeObserverInit();
             self->connected.store(manager->connection()->status() == VPNStatus::Connected);
             completion(std::nullopt);
           });
  }

  void start(Text tlsModeArgument, Completion completion) {
    if (!haveRequiredSettings()) {
      completion(std::nullopt);
      return;
    }
    if (tlsModeArgument) tlsMode.set(std::move(tlsModeArgument));
    tlsMode.setIfAbsent("0");
    dnsProtocol.setIfAbsent("tls");
    uploadSpeedLimit.setIfAbsent("6400");
    downloadSpeedLimit.setIfAbsent("0");
    ipv6Enable.setIfAbsent("off");

    auto self = shared_from_this();
    reload(std::string(kPurposeStart),
           [self, completion = std::move(completion)](
               std::shared_ptr<TunnelProviderManager> manager, std::optional<SystemError> error) {
             if (error) {
               completion(std::move(error));
               return;
             }
             // A set method may have cleared a required setting since the check; nothing is
             // started without them.
             if (!self->haveRequiredSettings()) {
               completion(std::nullopt);
               return;
             }
             auto connection = manager->connection();
             completion(connection->startTunnel(self->startOptions(connection->status())));
           });
  }

  void stop(Completion completion) {
    reload(std::string(kPurposeStop),
           [completion = std::move(completion)](std::shared_ptr<TunnelProviderManager> manager,
                                                std::optional<SystemError> error) {
             if (error) {
               completion(std::move(error));
               return;
             }
             manager->connection()->stopTunnel();
             completion(std::nullopt);
           });
  }

  // Sends `message` under `command` when the configuration is found and the tunnel connected.
  void sendCommand(std::string_view command, std::string message, Completion completion) {
    auto self = shared_from_this();
    reload(std::string(command),
           [self, message = std::move(message), completion = std::move(completion)](
               std::shared_ptr<TunnelProviderManager> manager,
               std::optional<SystemError> error) mutable {
             if (error) {
               completion(std::move(error));
               return;
             }
             if (!self->connected.load()) {
               completion(std::nullopt);
               return;
             }
             // The completion is shared by the reply and the immediate failure; the session
             // runs exactly one of them.
             auto shared = std::make_shared<Completion>(std::move(completion));
             auto sendError = manager->connection()->sendProviderMessage(
                 std::move(message),
                 [shared](std::optional<std::string> /*reply*/) { (*shared)(std::nullopt); });
             if (sendError) (*shared)(std::move(sendError));
           });
  }

 private:
  static bool isApplicationConfiguration(const TunnelProviderManager& manager) {
    auto protocol = manager.protocolConfiguration();
    return protocol && protocol->serverAddress && *protocol->serverAddress == kServerAddress;
  }

  static bool createsConfiguration(std::string_view purpose) {
    return purpose == kPurposeAccess || purpose == kPurposeStart;
  }

  bool haveRequiredSettings() const {
    for (const AtomicText* setting :
         {&app, &token, &uid, &device, &version, &ip, &hive, &port, &state}) {
      if (!setting->get()) return false;
    }
    return true;
  }

  // The start options from the properties as they are now. Absent device fields are sent as
  // empty texts.
  TunnelProviderSession::StartOptions startOptions(VPNStatus status) const {
    TunnelProviderSession::StartOptions options;
    auto put = [&options](const char* key, const AtomicText& property) {
      options[key] = property.get().value_or(std::string());
    };
    put("app", app);
    put("ip", ip);
    put("port", port);
    put("hive", hive);
    put("dnsProtocol", dnsProtocol);
    put("uploadSpeedLimit", uploadSpeedLimit);
    put("downloadSpeedLimit", downloadSpeedLimit);
    put("ipv6Enable", ipv6Enable);
    put("uid", uid);
    put("token", token);
    put("device", device);
    put("version", version);
    put("force", state);
    options["rules"] = rules.get().value_or(".*");
    put("deviceApp", deviceApp);
    put("deviceName", deviceName);
    put("deviceBrand", deviceBrand);
    put("deviceModel", deviceModel);
    put("deviceOsVersion", deviceOsVersion);
    if (status == VPNStatus::Disconnected) options["tlsMode"] = tlsMode.get().value_or("0");
    return options;
  }

  void loaded(std::string purpose, ReloadHandler handler, NetworkExtension::Managers managers,
              std::optional<SystemError> error) {
    if (error) {
      handler(nullptr, std::move(error));
      return;
    }
    std::shared_ptr<TunnelProviderManager> found;
    for (const auto& manager : managers) {
      if (manager && isApplicationConfiguration(*manager)) {
        found = manager;
        break;
      }
    }
    if (found) {
      if (found->isEnabled()) {
        handler(found, std::nullopt);
      } else if (createsConfiguration(purpose)) {
        found->setEnabled(true);
        found->saveToPreferences(
            [found, handler = std::move(handler)](std::optional<SystemError> saveError) {
              handler(found, std::move(saveError));
            });
      }
      return;
    }
    if (!createsConfiguration(purpose)) {
      SystemError noConfiguration(bundle_.bundleIdentifier().value_or(std::string()), 0);
      systemLog_.write(std::string(kReloadInitLogPrefix) + noConfiguration.standardDescription());
      return;
    }
    auto created = networkExtension_.makeManager();
    created->setProtocolConfiguration(
        TunnelProviderProtocol{std::string(kServerAddress), /*disconnectOnSleep=*/false});
    created->setLocalizedDescription(bundle_.localizedString(
        std::string(kLocalizedDescriptionKey), std::string(kLocalizedDescriptionKey)));
    created->setEnabled(true);
    auto self = shared_from_this();
    created->saveToPreferences(
        [self, created, purpose = std::move(purpose),
         handler = std::move(handler)](std::optional<SystemError> saveError) mutable {
          if (!saveError && !self->observingStatus()) {
            self->statusChangeObserverInit();
            if (purpose == kPurposeStart) {
              self->reload(std::move(purpose), std::move(handler));
            } else {
              handler(created, std::nullopt);
            }
            return;
          }
          if (!saveError) self->statusChangeObserverInit();
          handler(created, std::move(saveError));
        });
  }

  // Main queue.
  void statusChanged(const std::shared_ptr<TunnelProviderSession>& connection) {
    if (!connection) return;
    auto manager = connection->manager();
    if (!manager || !isApplicationConfiguration(*manager)) return;
    VPNStatus status = connection->status();
    if (status != VPNStatus::Connected && connected.load()) {
      access([](std::optional<SystemError>) {});
    }
    connected.store(status == VPNStatus::Connected);
  }

  NetworkExtension& networkExtension_;
  const Bundle& bundle_;
  SystemLog& systemLog_;
  CoreLibrary& coreLibrary_;
  mutable std::mutex observerMutex_;
  std::unique_ptr<NetworkExtension::ObservationToken> statusChangeObserver_;
};

VPNManager::VPNManager(NetworkExtension& networkExtension, const Bundle& bundle,
                       SystemLog& systemLog, CoreLibrary& coreLibrary)
    : state_(std::make_shared<State>(networkExtension, bundle, systemLog, coreLibrary)) {}

VPNManager::~VPNManager() = default;

void VPNManager::access(Completion completion) {
  state_->access(std::move(completion));
}

void VPNManager::start(Text tlsMode, Completion completion) {
  state_->start(std::move(tlsMode), std::move(completion));
}

void VPNManager::stop(Completion completion) {
  state_->stop(std::move(completion));
}

void VPNManager::status(const StatusCompletion& completion) const {
  completion(state_->connected.load());
}

void VPNManager::reload(std::string purpose, ReloadHandler handler) {
  state_->reload(std::move(purpose), std::move(handler));
}

void VPNManager::statusChangeObserverInit() {
  state_->statusChangeObserverInit();
}

void VPNManager::tunnelInit(Text deviceApp, Text deviceName, Text deviceBrand, Text deviceModel,
                            Text deviceOsVersion) {
  state_->deviceApp.set(deviceApp);
  state_->deviceName.set(deviceName);
  state_->deviceBrand.set(deviceBrand);
  state_->deviceModel.set(deviceModel);
  state_->deviceOsVersion.set(deviceOsVersion);
  state_->coreLibrary().init(deviceApp.value_or(std::string()), deviceName.value_or(std::string()),
                             deviceBrand.value_or(std::string()),
                             deviceModel.value_or(std::string()),
                             deviceOsVersion.value_or(std::string()));
}

std::string VPNManager::tunnelProperty(const Text& name) {
  return state_->coreLibrary().property(name.value_or(std::string()));
}

std::string VPNManager::getTunnelVersion() {
  return state_->coreLibrary().version();
}

void VPNManager::setHive(Text ip, Text port, Text hive, Text dnsProtocol, Text uploadSpeedLimit,
                         Text downloadSpeedLimit, Text ipv6Enable, Completion completion) {
  state_->ip.set(ip);
  state_->port.set(port);
  state_->hive.set(hive);
  state_->dnsProtocol.set(dnsProtocol);
  state_->uploadSpeedLimit.set(uploadSpeedLimit);
  state_->downloadSpeedLimit.set(downloadSpeedLimit);
  state_->ipv6Enable.set(ipv6Enable);
  state_->sendCommand(ProviderCommand::kSetHive,
                      ProviderCommand::setHive(ip, port, hive, dnsProtocol, uploadSpeedLimit,
                                               downloadSpeedLimit, ipv6Enable),
                      std::move(completion));
}

void VPNManager::setToken(Text app, Text uid, Text token, Text device, Text version,
                          Completion completion) {
  state_->app.set(app);
  state_->uid.set(uid);
  state_->token.set(token);
  state_->device.set(device);
  state_->version.set(version);
  state_->sendCommand(ProviderCommand::kSetToken,
                      ProviderCommand::setToken(app, uid, token, device, version),
                      std::move(completion));
}

void VPNManager::setForce(Text state, Completion completion) {
  state_->state.set(state);
  state_->sendCommand(ProviderCommand::kSetForce, ProviderCommand::setForce(state),
                      std::move(completion));
}

void VPNManager::setRule(Text rules, Completion completion) {
  state_->rules.set(rules);
  state_->sendCommand(ProviderCommand::kSetRule, ProviderCommand::setRule(rules),
                      std::move(completion));
}

VPNManager::Text VPNManager::tlsMode() const {
  return state_->tlsMode.get();
}
VPNManager::Text VPNManager::ip() const {
  return state_->ip.get();
}
VPNManager::Text VPNManager::port() const {
  return state_->port.get();
}
VPNManager::Text VPNManager::hive() const {
  return state_->hive.get();
}
VPNManager::Text VPNManager::dnsProtocol() const {
  return state_->dnsProtocol.get();
}
VPNManager::Text VPNManager::uploadSpeedLimit() const {
  return state_->uploadSpeedLimit.get();
}
VPNManager::Text VPNManager::downloadSpeedLimit() const {
  return state_->downloadSpeedLimit.get();
}
VPNManager::Text VPNManager::ipv6Enable() const {
  return state_->ipv6Enable.get();
}
VPNManager::Text VPNManager::app() const {
  return state_->app.get();
}
VPNManager::Text VPNManager::token() const {
  return state_->token.get();
}
VPNManager::Text VPNManager::uid() const {
  return state_->uid.get();
}
VPNManager::Text VPNManager::device() const {
  return state_->device.get();
}
VPNManager::Text VPNManager::version() const {
  return state_->version.get();
}
VPNManager::Text VPNManager::state() const {
  return state_->state.get();
}
VPNManager::Text VPNManager::rules() const {
  return state_->rules.get();
}
VPNManager::Text VPNManager::deviceApp() const {
  return state_->deviceApp.get();
}
VPNManager::Text VPNManager::deviceName() const {
  return state_->deviceName.get();
}
VPNManager::Text VPNManager::deviceBrand() const {
  return state_->deviceBrand.get();
}
VPNManager::Text VPNManager::deviceModel() const {
  return state_->deviceModel.get();
}
VPNManager::Text VPNManager::deviceOsVersion() const {
  return state_->deviceOsVersion.get();
}
bool VPNManager::connected() const {
  return state_->connected.load();
}
bool VPNManager::observingStatus() const {
  return state_->observingStatus();
}

}  // namespace tvx
