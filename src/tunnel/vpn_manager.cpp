#include "tunnel/vpn_manager.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/tunnel_provider_protocol.h"
#include "platform/vpn_status.h"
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

  std::atomic<bool> connected{false};
  // Stops asked for so far (main thread); a start compares the count when its configuration
  // has been found.
  std::atomic<std::uint64_t> stops{0};

  CoreLibrary& coreLibrary() { return coreLibrary_; }

  // The settings as they are now, taken whole. Any thread.
  TunnelSettings settings() const {
    std::lock_guard lock(settingsMutex_);
    return settings_;
  }
  // Changes the settings in one step. Any thread.
  template <typename Change>
  void change(Change&& change) {
    std::lock_guard lock(settingsMutex_);
    std::forward<Change>(change)(settings_);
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
  //
  // A load that finds no configuration while one is being saved (made, or enabled again) waits
  // for the saves and then loads again, as does a load that began before a save ended (what it
  // found may predate the saved configuration): two calls never make two configurations.
  void reload(std::string purpose, ReloadHandler handler) {
    auto self = shared_from_this();
    const std::uint64_t savedBefore = savesEnded();
    networkExtension_.loadAllFromPreferences(
        [self, savedBefore, purpose = std::move(purpose), handler = std::move(handler)](
            NetworkExtension::Managers managers, std::optional<SystemError> error) mutable {
          self->loaded(std::move(purpose), std::move(handler), std::move(managers),
                       std::move(error), savedBefore);
        });
  }

  void access(Completion completion) {
    auto self = shared_from_this();
    reload(std::string(kPurposeAccess), [self, completion = std::move(completion)](
                                            std::shared_ptr<TunnelProviderManager> manager,
                                            std::optional<SystemError> error) mutable {
      if (error) {
        std::move(completion).run(std::move(error));
        return;
      }
      self->statusChangeObserverInit();
      self->connected.store(manager->connection()->status() == VPNStatus::Connected);
      std::move(completion).run(std::nullopt);
    });
  }

  void start(Text tlsModeArgument, Completion completion) {
    // A stop asked for while this start looks for its configuration wins: the tunnel that the
    // user last switched off is not started.
    const std::uint64_t stopsBefore = stops.load();
    bool startable = false;
    change([&](TunnelSettings& settings) {
      startable = settings.canStart();
      if (!startable) return;
      if (tlsModeArgument) settings.tlsMode = std::move(tlsModeArgument);
      settings = settings.withDefaults();
    });
    if (!startable) {
      std::move(completion).run(std::nullopt);
      return;
    }
    auto self = shared_from_this();
    reload(std::string(kPurposeStart), [self, stopsBefore, completion = std::move(completion)](
                                           std::shared_ptr<TunnelProviderManager> manager,
                                           std::optional<SystemError> error) mutable {
      if (error) {
        std::move(completion).run(std::move(error));
        return;
      }
      if (self->stops.load() != stopsBefore) {
        std::move(completion).run(std::nullopt);
        return;
      }
      // One snapshot: the options never mix values from before and after a change.
      const TunnelSettings settings = self->settings();
      // A set method may have cleared a required setting since the check; nothing is
      // started without them.
      if (!settings.canStart()) {
        std::move(completion).run(std::nullopt);
        return;
      }
      auto connection = manager->connection();
      std::move(completion)
          .run(connection->startTunnel(startOptions(settings, connection->status())));
    });
  }

  void stop(Completion completion) {
    stops.fetch_add(1);
    reload(std::string(kPurposeStop),
           [completion = std::move(completion)](std::shared_ptr<TunnelProviderManager> manager,
                                                std::optional<SystemError> error) mutable {
             if (error) {
               std::move(completion).run(std::move(error));
               return;
             }
             manager->connection()->stopTunnel();
             std::move(completion).run(std::nullopt);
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
               std::move(completion).run(std::move(error));
               return;
             }
             if (!self->connected.load()) {
               std::move(completion).run(std::nullopt);
               return;
             }
             // The reply's data is not looked at.
             manager->connection()->sendProviderMessage(
                 std::move(message),
                 [completion = std::move(completion)](std::optional<SystemError> sendError,
                                                      std::optional<std::string>) mutable {
                   std::move(completion).run(std::move(sendError));
                 });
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

  bool observingStatus() const {
    std::lock_guard lock(observerMutex_);
    return statusChangeObserver_ != nullptr;
  }

  // The start options from one snapshot of the settings. Absent settings are sent as empty
  // texts, absent rules as every rule; the TLS mode only to a disconnected tunnel.
  static TunnelProviderSession::StartOptions startOptions(const TunnelSettings& settings,
                                                          VPNStatus status) {
    TunnelProviderSession::StartOptions options;
    auto put = [&options](const char* key, const Text& value) {
      options[key] = value.value_or(std::string());
    };
    put("app", settings.app);
    put("ip", settings.ip);
    put("port", settings.port);
    put("hive", settings.hive);
    put("dnsProtocol", settings.dnsProtocol);
    put("uploadSpeedLimit", settings.uploadSpeedLimit);
    put("downloadSpeedLimit", settings.downloadSpeedLimit);
    put("ipv6Enable", settings.ipv6Enable);
    put("uid", settings.uid);
    put("token", settings.token);
    put("device", settings.device);
    put("version", settings.version);
    put("force", settings.state);
    options["rules"] = settings.rules.value_or(std::string(kAllRules));
    put("deviceApp", settings.deviceApp);
    put("deviceName", settings.deviceName);
    put("deviceBrand", settings.deviceBrand);
    put("deviceModel", settings.deviceModel);
    put("deviceOsVersion", settings.deviceOsVersion);
    if (status == VPNStatus::Disconnected) {
      options["tlsMode"] = settings.tlsMode.value_or(std::string(TunnelSettings::kDefaultTlsMode));
    }
    return options;
  }

  std::uint64_t savesEnded() const {
    std::lock_guard lock(savesMutex_);
    return savesEnded_;
  }

  void loaded(std::string purpose, ReloadHandler handler, NetworkExtension::Managers managers,
              std::optional<SystemError> error, std::uint64_t savedBefore) {
    if (error) {
      std::move(handler).run(nullptr, std::move(error));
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
        std::move(handler).run(found, std::nullopt);
      } else if (createsConfiguration(purpose)) {
        saveBegins();
        found->setEnabled(true);
        auto self = shared_from_this();
        found->saveToPreferences([self, found, handler = std::move(handler)](
                                     std::optional<SystemError> saveError) mutable {
          self->saveEnded();
          std::move(handler).run(found, std::move(saveError));
        });
      }
      return;
    }
    if (!createsConfiguration(purpose)) {
      SystemError noConfiguration(bundle_.bundleIdentifier().value_or(std::string()), 0);
      systemLog_.write(std::string(kReloadInitLogPrefix) + noConfiguration.standardDescription());
      return;
    }
    {
      std::unique_lock lock(savesMutex_);
      if (savesUnderWay_ > 0) {
        waitingForSaves_.emplace_back(std::move(purpose), std::move(handler));
        return;
      }
      if (savesEnded_ != savedBefore) {
        lock.unlock();
        reload(std::move(purpose), std::move(handler));
        return;
      }
      ++savesUnderWay_;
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
          self->saveEnded();
          if (!saveError && !self->observingStatus()) {
            self->statusChangeObserverInit();
            if (purpose == kPurposeStart) {
              self->reload(std::move(purpose), std::move(handler));
            } else {
              std::move(handler).run(created, std::nullopt);
            }
            return;
          }
          if (!saveError) self->statusChangeObserverInit();
          std::move(handler).run(created, std::move(saveError));
        });
  }

  void saveBegins() {
    std::lock_guard lock(savesMutex_);
    ++savesUnderWay_;
  }

  // A save of the configuration has ended, done or not; once none is under way, the loads that
  // waited for them load again.
  void saveEnded() {
    std::vector<std::pair<std::string, ReloadHandler>> waiting;
    {
      std::lock_guard lock(savesMutex_);
      --savesUnderWay_;
      ++savesEnded_;
      if (savesUnderWay_ == 0) waiting.swap(waitingForSaves_);
    }
    for (auto& [purpose, handler] : waiting) reload(std::move(purpose), std::move(handler));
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
  mutable std::mutex settingsMutex_;
  TunnelSettings settings_;
  mutable std::mutex observerMutex_;
  std::unique_ptr<NetworkExtension::ObservationToken> statusChangeObserver_;
  mutable std::mutex savesMutex_;  // guards the three below
  int savesUnderWay_ = 0;
  std::uint64_t savesEnded_ = 0;
  std::vector<std::pair<std::string, ReloadHandler>> waitingForSaves_;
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

void VPNManager::status(StatusCompletion completion) const {
  std::move(completion).run(state_->connected.load());
}

void VPNManager::reload(std::string purpose, ReloadHandler handler) {
  state_->reload(std::move(purpose), std::move(handler));
}

void VPNManager::statusChangeObserverInit() {
  state_->statusChangeObserverInit();
}

void VPNManager::tunnelInit(Text deviceApp, Text deviceName, Text deviceBrand, Text deviceModel,
                            Text deviceOsVersion) {
  state_->change([&](TunnelSettings& settings) {
    settings.deviceApp = deviceApp;
    settings.deviceName = deviceName;
    settings.deviceBrand = deviceBrand;
    settings.deviceModel = deviceModel;
    settings.deviceOsVersion = deviceOsVersion;
  });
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
  state_->change([&](TunnelSettings& settings) {
    settings.ip = ip;
    settings.port = port;
    settings.hive = hive;
    settings.dnsProtocol = dnsProtocol;
    settings.uploadSpeedLimit = uploadSpeedLimit;
    settings.downloadSpeedLimit = downloadSpeedLimit;
    settings.ipv6Enable = ipv6Enable;
  });
  state_->sendCommand(ProviderCommand::kSetHive,
                      ProviderCommand::setHive(ip, port, hive, dnsProtocol, uploadSpeedLimit,
                                               downloadSpeedLimit, ipv6Enable),
                      std::move(completion));
}

void VPNManager::setToken(Text app, Text uid, Text token, Text device, Text version,
                          Completion completion) {
  state_->change([&](TunnelSettings& settings) {
    settings.app = app;
    settings.uid = uid;
    settings.token = token;
    settings.device = device;
    settings.version = version;
  });
  state_->sendCommand(ProviderCommand::kSetToken,
                      ProviderCommand::setToken(app, uid, token, device, version),
                      std::move(completion));
}

void VPNManager::setForce(Text state, Completion completion) {
  state_->change([&](TunnelSettings& settings) { settings.state = state; });
  state_->sendCommand(ProviderCommand::kSetForce, ProviderCommand::setForce(state),
                      std::move(completion));
}

void VPNManager::setRule(Text rules, Completion completion) {
  state_->change([&](TunnelSettings& settings) { settings.rules = rules; });
  state_->sendCommand(ProviderCommand::kSetRule, ProviderCommand::setRule(rules),
                      std::move(completion));
}

}  // namespace tvx
