#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "fakes/fake_tunnel_provider_manager.h"
#include "platform/main_queue.h"
#include "platform/network_extension.h"

namespace tvx::testing {

// The system's configurations held in `saved`. Loads and saves wait until the test answers
// them (settle(), or one by one); status notifications are posted to the given main queue, so
// they are delivered when the test runs it. One thread.
class FakeNetworkExtension : public NetworkExtension {
 public:
  explicit FakeNetworkExtension(MainQueue& mainQueue) : mainQueue_(mainQueue) {}

  void loadAllFromPreferences(LoadCompletion completion) override {
    ++loads;
    pendingLoads.push_back(std::move(completion));
  }
  std::shared_ptr<TunnelProviderManager> makeManager() override {
    auto manager = FakeTunnelProviderManager::make();
    made.push_back(manager);
    return manager;
  }
  std::unique_ptr<ObservationToken> observeStatusChanges(StatusHandler handler) override {
    auto record = std::make_shared<Observer>();
    record->handler = std::move(handler);
    observers_.push_back(record);
    return std::make_unique<Token>(record);
  }

  // Adds a saved configuration at the end of the system's list.
  std::shared_ptr<FakeTunnelProviderManager> addSaved(std::optional<std::string> serverAddress,
                                                      bool enabled) {
    auto manager = FakeTunnelProviderManager::make(std::move(serverAddress), enabled);
    saved.push_back(manager);
    return manager;
  }

  // Answers the oldest load: with `loadError` when set, otherwise with `saved`.
  void answerLoad() {
    auto completion = std::move(pendingLoads.front());
    pendingLoads.erase(pendingLoads.begin());
    if (loadError) {
      std::move(completion).run({}, loadError);
      return;
    }
    Managers managers(saved.begin(), saved.end());
    std::move(completion).run(std::move(managers), std::nullopt);
  }

  // Answers the oldest save of `manager`: with `saveError` when set; otherwise the
  // configuration joins `saved` unless it is there already.
  void answerSave(const std::shared_ptr<FakeTunnelProviderManager>& manager) {
    auto completion = std::move(manager->pendingSaves.front());
    manager->pendingSaves.erase(manager->pendingSaves.begin());
    if (saveError) {
      std::move(completion).run(saveError);
      return;
    }
    if (std::find(saved.begin(), saved.end(), manager) == saved.end()) saved.push_back(manager);
    std::move(completion).run(std::nullopt);
  }

  // Answers loads and saves until none is waiting.
  void settle() {
    for (;;) {
      if (!pendingLoads.empty()) {
        answerLoad();
        continue;
      }
      auto waiting = findWaitingSave();
      if (!waiting) return;
      answerSave(waiting);
    }
  }

  // Drops the loads waiting now; their completions never run.
  void dropPendingLoads() { pendingLoads.clear(); }

  // Posts a status notification for `connection` to each registered observer.
  void postStatusChange(const std::shared_ptr<TunnelProviderSession>& connection) {
    for (const auto& observer : observers_) {
      mainQueue_.post([observer, connection] {
        if (observer->active) observer->handler(connection);
      });
    }
  }

  std::size_t activeObservers() const {
    return static_cast<std::size_t>(std::count_if(observers_.begin(), observers_.end(),
                                                  [](const auto& o) { return o->active.load(); }));
  }

  std::vector<std::shared_ptr<FakeTunnelProviderManager>> saved;
  std::vector<std::shared_ptr<FakeTunnelProviderManager>> made;
  std::vector<LoadCompletion> pendingLoads;
  int loads = 0;
  std::optional<SystemError> loadError;
  std::optional<SystemError> saveError;

 private:
  struct Observer {
    std::atomic<bool> active{true};
    StatusHandler handler;
  };
  class Token : public ObservationToken {
   public:
    explicit Token(std::shared_ptr<Observer> observer) : observer_(std::move(observer)) {}
    ~Token() override { observer_->active = false; }

   private:
    std::shared_ptr<Observer> observer_;
  };

  std::shared_ptr<FakeTunnelProviderManager> findWaitingSave() const {
    for (const auto& list : {saved, made}) {
      for (const auto& manager : list) {
        if (!manager->pendingSaves.empty()) return manager;
      }
    }
    return nullptr;
  }

  MainQueue& mainQueue_;
  std::vector<std::shared_ptr<Observer>> observers_;
};

}  // namespace tvx::testing
