#pragma once

#include <memory>
#include <optional>
#include <string>

#include "fakes/fake_bundle.h"
#include "fakes/fake_core_library.h"
#include "fakes/fake_network_extension.h"
#include "fakes/fake_system_log.h"
#include "fakes/manual_main_queue.h"
#include "tunnel/vpn_manager.h"

namespace tvx::testing {

// What a completion received, and how often it ran.
struct Outcome {
  int calls = 0;
  std::optional<SystemError> error;

  VPNManager::Completion completion() {
    return [this](std::optional<SystemError> e) {
      ++calls;
      error = std::move(e);
    };
  }
};

// A tunnel manager on fakes, with the system's answers under the test's control.
struct TunnelWorld {
  ManualMainQueue queue;
  FakeNetworkExtension networkExtension{queue};
  FakeBundle bundle;
  FakeSystemLog log;
  FakeCoreLibrary core;
  VPNManager manager{networkExtension, bundle, log, core};

  // Gives every setting that start() requires, and the device fields. The loads that the set
  // methods start are dropped and not counted, so nothing else happens.
  void giveSettings() {
    manager.tunnelInit("app-d", "name-d", "brand-d", "model-d", "os-d");
    manager.setToken("app-1", "uid-1", "token-1", "device-1", "version-1", [](auto) {});
    manager.setHive("10.1.1.1", "443", "hive-1", std::nullopt, std::nullopt, std::nullopt,
                    std::nullopt, [](auto) {});
    manager.setForce("force-1", [](auto) {});
    networkExtension.dropPendingLoads();
    networkExtension.loads = 0;
  }

  // What status() answers now.
  bool connected() {
    bool answer = false;
    manager.status([&answer](bool connected) { answer = connected; });
    return answer;
  }

  // Whether the manager observes status changes.
  bool observing() const { return networkExtension.activeObservers() > 0; }

  // The options of the one start that `configuration` has seen, after the waiting loads and
  // saves have been answered; empty when there is not exactly one.
  TunnelProviderSession::StartOptions startedWith(
      const std::shared_ptr<FakeTunnelProviderManager>& configuration) {
    networkExtension.settle();
    const auto& starts = configuration->session->starts;
    EXPECT_EQ(starts.size(), 1u);
    return starts.size() == 1 ? starts[0] : TunnelProviderSession::StartOptions{};
  }

  // Makes the manager connected: an enabled configuration whose connection is connected, read
  // by access().
  std::shared_ptr<FakeTunnelProviderManager> connect() {
    auto configuration = networkExtension.addSaved("Tarvenix", true);
    configuration->session->currentStatus = VPNStatus::Connected;
    manager.access([](auto) {});
    networkExtension.settle();
    return configuration;
  }
};

inline const SystemError kLoadError{"TestErrorDomain", 5, std::string("load failed")};
inline const SystemError kSaveError{"TestConfigurationDomain", 7, std::string("save failed")};
inline const SystemError kStartError{"TestErrorDomain", 1, std::string("start failed")};
inline const SystemError kSendError{"TestErrorDomain", 2, std::string("send failed")};

}  // namespace tvx::testing
