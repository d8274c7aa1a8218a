/*
 * Models one tunnel configuration whose setters change public fields at once, while a save only
 * queues its completion. The manager owns its session and the session points back weakly; make()
 * ties the two together, and the private constructor leaves it as the way to get an instance.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_tunnel_provider_session.h"
#include "platform/tunnel_provider_manager.h"

namespace tvx::testing {

// A configuration held in memory. Saves wait in `pendingSaves` until the test (or
// FakeNetworkExtension::settle) answers them. One thread.
class FakeTunnelProviderManager : public TunnelProviderManager {
 public:
  static std::shared_ptr<FakeTunnelProviderManager> make(std::optional<std::string> serverAddress,
                                                         bool enabled) {
    auto manager = make();
    // The protocol is present even when serverAddress is nullopt, unlike after make() without
    // arguments.
    manager->protocol = TunnelProviderProtocol{std::move(serverAddress), false};
    manager->enabled = enabled;
    return manager;
  }
  // No protocol, disabled, not saved.
  static std::shared_ptr<FakeTunnelProviderManager> make() {
    std::shared_ptr<FakeTunnelProviderManager> manager(new FakeTunnelProviderManager);
    // This needs the finished shared_ptr, so the constructor could not do it. Once the last
    // reference to the manager goes, session->manager() gives null, even if a test still holds the
    // session.
    manager->session->owner = manager;
    return manager;
  }

  bool isEnabled() const override { return enabled; }
  void setEnabled(bool value) override { enabled = value; }
  std::optional<TunnelProviderProtocol> protocolConfiguration() const override { return protocol; }
  void setProtocolConfiguration(std::optional<TunnelProviderProtocol> value) override {
    protocol = std::move(value);
  }
  std::optional<std::string> localizedDescription() const override { return description; }
  void setLocalizedDescription(std::optional<std::string> value) override {
    description = std::move(value);
  }
  void saveToPreferences(SaveCompletion completion) override {
    // Counts requests and does not drop when one is answered: after two saves and one answer,
    // saves is 2 and pendingSaves holds 1.
    ++saves;
    pendingSaves.push_back(std::move(completion));
  }
  std::shared_ptr<TunnelProviderSession> connection() override { return session; }

  bool enabled = false;
  std::optional<TunnelProviderProtocol> protocol;
  std::optional<std::string> description;
  int saves = 0;
  std::vector<SaveCompletion> pendingSaves;
  std::shared_ptr<FakeTunnelProviderSession> session =
      std::make_shared<FakeTunnelProviderSession>();

 private:
  FakeTunnelProviderManager() = default;
};

}  // namespace tvx::testing
