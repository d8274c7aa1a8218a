#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/network_extension.h"

namespace tvx::simulation {

class World;

// One VPN configuration saved in the system, in the system's order.
struct SavedConfiguration {
  std::uint32_t id = 0;
  bool ours = true;  // the application's (loaded); otherwise another VPN application's
  bool enabled = false;
  std::optional<TunnelProviderProtocol> protocol;
  std::optional<std::string> description;
  VPNStatus status = VPNStatus::Disconnected;
};

class NetworkModel;

// A configuration object as the host holds it: loaded (known by the id of what it was loaded
// from) or new (id 0 until saved).
class ModelManager : public TunnelProviderManager,
                     public std::enable_shared_from_this<ModelManager> {
 public:
  ModelManager(World& world, std::uint32_t id);
  ~ModelManager() override;

  bool isEnabled() const override { return enabled_; }
  void setEnabled(bool enabled) override { enabled_ = enabled; }
  std::optional<TunnelProviderProtocol> protocolConfiguration() const override { return protocol_; }
  void setProtocolConfiguration(std::optional<TunnelProviderProtocol> protocol) override {
    protocol_ = std::move(protocol);
  }
  std::optional<std::string> localizedDescription() const override { return description_; }
  void setLocalizedDescription(std::optional<std::string> description) override {
    description_ = std::move(description);
  }
  void saveToPreferences(SaveCompletion completion) override;
  std::shared_ptr<TunnelProviderSession> connection() override;

  std::uint32_t id() const { return id_; }
  // A new configuration gets its identity when it is first saved.
  void saved(std::uint32_t id) { id_ = id; }
  void copyFrom(const SavedConfiguration& saved);

 private:
  World& world_;
  std::uint32_t id_;
  bool enabled_ = false;
  std::optional<TunnelProviderProtocol> protocol_;
  std::optional<std::string> description_;
  std::shared_ptr<TunnelProviderSession> session_;
};

class ModelSession : public TunnelProviderSession {
 public:
  ModelSession(World& world, std::weak_ptr<ModelManager> manager);
  ~ModelSession() override;

  VPNStatus status() const override;
  std::shared_ptr<TunnelProviderManager> manager() const override { return manager_.lock(); }
  std::optional<SystemError> startTunnel(const StartOptions& options) override;
  void stopTunnel() override;
  void sendProviderMessage(std::string message, ProviderReply reply) override;

 private:
  std::uint32_t id() const;

  World& world_;
  std::weak_ptr<ModelManager> manager_;
};

// The system's VPN preferences and tunnel sessions: loads and saves that complete on the
// network extension's queue after the delays the seed picks (or fail), starts and stops that
// move the status through its states, status notifications on the main queue, and the faults
// of other applications (a configuration removed, another VPN enabled, the status moving).
class NetworkModel : public NetworkExtension {
 public:
  static constexpr const char* kServerAddress = "Tarvenix";

  explicit NetworkModel(World& world) : world_(world) {}

  void loadAllFromPreferences(LoadCompletion completion) override;
  std::shared_ptr<TunnelProviderManager> makeManager() override;
  std::unique_ptr<ObservationToken> observeStatusChanges(StatusHandler handler) override;

  std::vector<SavedConfiguration> saved;

  SavedConfiguration* find(std::uint32_t id);
  std::uint32_t add(SavedConfiguration configuration);
  // Saves what a manager held when it was saved.
  std::optional<SystemError> save(const std::shared_ptr<ModelManager>& manager, bool enabled,
                                  std::optional<TunnelProviderProtocol> protocol,
                                  std::optional<std::string> description);
  // Moves configuration `id` to `status`, with a notification.
  void setStatus(std::uint32_t id, VPNStatus status);
  // The application's configurations whose server address is "Tarvenix".
  int ours() const;

  // Faults.
  void removeOurs();
  void enableAnother();
  void churn();

  // How long a completion takes, under the seed's settings.
  std::int64_t completionDelay();
  void forget(std::uint64_t registration) { observers_.erase(registration); }

 private:
  World& world_;
  std::map<std::uint64_t, StatusHandler> observers_;
  std::uint64_t registrations_ = 0;
  std::uint32_t ids_ = 0;
};

}  // namespace tvx::simulation
