// The start options against setting changes on another thread: the main thread changes the
// server while the network extension's thread answers the loads of starts, whose handlers build
// the options. Every start must send one server, never the ip of one change with the port of
// another. Meant for the thread sanitizer build as much as for the ordinary one.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "fakes/fake_bundle.h"
#include "fakes/fake_core_library.h"
#include "fakes/fake_system_log.h"
#include "fakes/fake_tunnel_provider_manager.h"
#include "tunnel/vpn_manager.h"

namespace tvx {
namespace {

// Keeps every load for the test to answer from any thread; loads are answered with the one
// configuration given.
class ThreadSafeLoads : public NetworkExtension {
 public:
  void loadAllFromPreferences(LoadCompletion completion) override {
    std::lock_guard lock(mutex_);
    loads_.push_back(std::move(completion));
  }
  std::shared_ptr<TunnelProviderManager> makeManager() override { return nullptr; }
  std::unique_ptr<ObservationToken> observeStatusChanges(StatusHandler) override { return nullptr; }

  // Takes the oldest load, or an empty completion.
  LoadCompletion take() {
    std::lock_guard lock(mutex_);
    if (loads_.empty()) return nullptr;
    LoadCompletion first = std::move(loads_.front());
    loads_.pop_front();
    return first;
  }
  void drop() {
    std::lock_guard lock(mutex_);
    loads_.clear();
  }
  // Drops the loads after the first `count` still waiting.
  void dropAfter(std::size_t count) {
    std::deque<LoadCompletion> dropped;
    std::lock_guard lock(mutex_);
    while (loads_.size() > count) {
      dropped.push_back(std::move(loads_.back()));
      loads_.pop_back();
    }
  }

 private:
  std::mutex mutex_;
  std::deque<LoadCompletion> loads_;
};

TEST(VPNManagerRace, StartOptionsComeFromOneSnapshotOfTheSettings) {
  constexpr int kStarts = 20000;
  ThreadSafeLoads loads;
  testing::FakeBundle bundle;
  testing::FakeSystemLog log;
  testing::FakeCoreLibrary core;
  VPNManager manager(loads, bundle, log, core);
  const auto ignore = [](std::optional<SystemError>) {};
  manager.setToken("a", "u", "t", "d", "v", ignore);
  manager.setForce("on", ignore);
  manager.setHive("0", "0", "0", "0", "0", "0", "0", ignore);
  loads.drop();
  for (int i = 0; i < kStarts; ++i) manager.start("1", ignore);  // their loads, in order
  auto configuration = testing::FakeTunnelProviderManager::make("Tarvenix", true);

  // The network extension's thread answers the starts' loads, each start building its options.
  std::atomic<bool> answered{false};
  std::thread extension([&] {
    for (int i = 0; i < kStarts; ++i) {
      auto load = loads.take();
      if (!load) {
        // Not an assertion: `answered` must still be set, or the main thread never stops.
        ADD_FAILURE() << "start " << i << " made no load";
        break;
      }
      std::move(load).run({configuration}, std::nullopt);
    }
    answered = true;
  });
  // Meanwhile the main thread keeps changing the server; these loads are never answered.
  for (int k = 1; !answered; ++k) {
    std::string n = std::to_string(k);
    manager.setHive(n, n, n, n, n, n, n, ignore);
    if (k % 1000 == 0) loads.dropAfter(kStarts);
  }
  extension.join();

  const auto& starts = configuration->session->starts;
  ASSERT_EQ(starts.size(), static_cast<std::size_t>(kStarts));
  int mixed = 0;
  for (const auto& options : starts) {
    const std::string& ip = options.at("ip");
    for (const char* key : {"port", "hive", "uploadSpeedLimit", "downloadSpeedLimit"}) {
      if (options.at(key) != ip) {
        ++mixed;
        break;
      }
    }
  }
  EXPECT_EQ(mixed, 0) << "starts whose options mix two changes of the server";
}

}  // namespace
}  // namespace tvx
