/*
 * Simulates saved VPN configurations and their tunnel sessions with timers instead of a real
 * tunnel. Managers edit a configuration in memory and save it on the backend's worker thread;
 * their sessions forward starts, stops and messages to the same backend. The backend keeps the
 * status in one map keyed by configuration identity, so objects from separate loads share a
 * session. A start or stop changes the status at once, is journaled and notified, and leaves the
 * second half of the transition to a delayed worker task. Observers are called through the main
 * queue.
 */
#include "network_extension/sim_network_extension.h"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "network_extension/configuration_file.h"
#include "network_extension/provider_journal.h"
#include "network_extension/saved_configuration.h"
#include "network_extension/worker_queue.h"
#include "runtime/diagnostic.h"

namespace tvx::sim {
namespace {

constexpr const char* kProviderReply = R"({"result":"ok"})";

SystemError sessionError(int code, std::string description) {
  return SystemError(SimNetworkExtension::kErrorDomain, code, std::move(description));
}

// Disconnecting does not count, so a second stop while the tunnel goes down neither journals nor
// notifies again.
bool isRunning(VPNStatus status) {
  return status == VPNStatus::Connecting || status == VPNStatus::Connected ||
         status == VPNStatus::Reasserting;
}

// The flag is atomic because the token may clear it on one thread while a notification reads it on
// another without a lock.
struct ObserverRecord {
  explicit ObserverRecord(NetworkExtension::StatusHandler h) : handler(std::move(h)) {}
  std::atomic<bool> active{true};
  NetworkExtension::StatusHandler handler;
};

// Owns the record, to which the backend's list refers only weakly. A notification already posted
// keeps the record alive, so the destructor clears the flag to make it skip the handler. It does
// not wait for a handler that is already running.
class Token : public NetworkExtension::ObservationToken {
 public:
  explicit Token(std::shared_ptr<ObserverRecord> record) : record_(std::move(record)) {}
  ~Token() override { record_->active.store(false); }

 private:
  std::shared_ptr<ObserverRecord> record_;
};

}  // namespace

// Managers hold the backend too, so it can outlive the SimNetworkExtension that made it. mutex_
// guards sessions_ and observers_ and is released before the file, the journal or a callback is
// used.
class SimNetworkExtension::Backend : public std::enable_shared_from_this<Backend> {
 public:
  Backend(const SystemRoot& root, MainQueue& mainQueue, std::string owner, Timing timing)
      : file(root.vpnConfigurations()),
        journal(root.packetTunnelJournal()),
        owner(std::move(owner)),
        mainQueue_(mainQueue),
        timing_(timing) {}

  ConfigurationFile file;
  ProviderJournal journal;
  const std::string owner;
  WorkerQueue worker;

  VPNStatus status(const SavedConfiguration& configuration) {
    auto identity = configuration.identity();
    if (!identity) return VPNStatus::Invalid;
    std::lock_guard lock(mutex_);
    // Looks up without inserting: a saved configuration that has no entry yet reads as
    // Disconnected.
    auto it = sessions_.find(*identity);
    return it == sessions_.end() ? VPNStatus::Disconnected : it->second.status;
  }

  // Keeps the latest saved state of a configuration, for the connections of notifications.
  void remember(const SavedConfiguration& configuration) {
    auto identity = configuration.identity();
    if (!identity) return;
    std::lock_guard lock(mutex_);
    // Replaces the snapshot only: a connected session keeps its status and generation, and a new
    // entry begins Disconnected.
    sessions_[*identity].latest = configuration;
  }

  std::optional<SystemError> start(const std::string& identity,
                                   const TunnelProviderSession::StartOptions& options) {
    // The file decides, not the manager's memory: after setEnabled(true) without a save, the start
    // is still refused as disabled. The file is read before mutex_ is taken, so status() does not
    // wait for it.
    auto found = file.find(owner, identity);
    if (found.error) {
      diagnostic("network extension: cannot read the VPN configurations from " +
                 file.path().string() + ": " + found.error->standardDescription() +
                 "; the tunnel is not started");
      return found.error;
    }
    if (!found.exists) {
      return sessionError(kConfigurationInvalid, "The VPN configuration is invalid.");
    }
    if (!found.enabled) {
      return sessionError(kConfigurationDisabled, "The VPN configuration is disabled.");
    }
    std::uint64_t generation;
    {
      std::lock_guard lock(mutex_);
      Session& session = sessions_[identity];
      // A session that is running (or going down) is left as it is.
      if (session.status != VPNStatus::Disconnected && session.status != VPNStatus::Invalid) {
        return std::nullopt;
      }
      session.status = VPNStatus::Connecting;
      generation = ++session.generation;
    }
    journal.recordStart(options);
    // Comes before the timer is set, so Connecting is posted ahead of Connected even when the
    // delay is zero.
    notify(identity);
    moveLater(timing_.connect, identity, generation, VPNStatus::Connecting, VPNStatus::Connected);
    return std::nullopt;
  }

  // Does nothing for an identity that has no running session, so a save can call it for each
  // configuration it disabled without checking first.
  void stop(const std::string& identity) {
    std::uint64_t generation;
    {
      std::lock_guard lock(mutex_);
      auto it = sessions_.find(identity);
      if (it == sessions_.end() || !isRunning(it->second.status)) return;
      it->second.status = VPNStatus::Disconnecting;
      generation = ++it->second.generation;
    }
    journal.recordStop();
    notify(identity);
    moveLater(timing_.disconnect, identity, generation, VPNStatus::Disconnecting,
              VPNStatus::Disconnected);
  }

  void send(const SavedConfiguration& configuration, std::string message,
            TunnelProviderSession::ProviderReply reply) {
    // A refused message is not journaled.
    if (status(configuration) != VPNStatus::Connected) {
      std::move(reply).run(sessionError(kNotConnected, "The tunnel is not connected."),
                           std::nullopt);
      return;
    }
    journal.recordMessage(message);
    // Posted, so that this reply does not run inside the caller's sendProviderMessage(). The
    // lambda is mutable because running the reply moves it out of the capture.
    worker.post([reply = std::move(reply)]() mutable {
      std::move(reply).run(std::nullopt, std::string(kProviderReply));
    });
  }

  std::shared_ptr<ObserverRecord> addObserver(StatusHandler handler) {
    auto record = std::make_shared<ObserverRecord>(std::move(handler));
    std::lock_guard lock(mutex_);
    observers_.push_back(record);
    return record;
  }

 private:
  struct Session {
    VPNStatus status = VPNStatus::Disconnected;
    std::uint64_t generation = 0;  // changes with every start and stop
    // Empty until a load or save calls remember(); until then notify() sends nothing for this
    // identity.
    std::optional<SavedConfiguration> latest;
  };

  // After `delay`, moves the session from `from` to `to`, unless it was started or stopped since.
  void moveLater(std::chrono::milliseconds delay, const std::string& identity,
                 std::uint64_t generation, VPNStatus from, VPNStatus to) {
    // Weak, so that a pending timer does not keep the backend alive.
    std::weak_ptr<Backend> weak = weak_from_this();
    worker.postAfter(delay, [weak, identity, generation, from, to] {
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard lock(self->mutex_);
        Session& session = self->sessions_[identity];
        // The status alone cannot tell an old timer from a new one. With connect at 200 ms and
        // disconnect at 10 ms: start at 0 (generation 1), stop at 20 (generation 2), disconnected
        // at 30, start at 40 (generation 3). The first timer fires at 200 and finds Connecting,
        // but 3 is not 1, so the session waits for its own timer at 240.
        if (session.generation != generation || session.status != from) return;
        session.status = to;
      }
      self->notify(identity);
    });
  }

  void notify(const std::string& identity);

  MainQueue& mainQueue_;
  const Timing timing_;
  std::mutex mutex_;
  std::map<std::string, Session> sessions_;
  // Weak, so a destroyed token frees its record; notify() removes the dead entries as it walks the
  // list.
  std::vector<std::weak_ptr<ObserverRecord>> observers_;
};

namespace {

class SimSession;

// A configuration object. Its data changes in memory until saved.
class SimManager : public TunnelProviderManager, public std::enable_shared_from_this<SimManager> {
 public:
  SimManager(std::shared_ptr<SimNetworkExtension::Backend> backend, SavedConfiguration data)
      : backend_(std::move(backend)), data_(std::move(data)) {}

  bool isEnabled() const override {
    std::lock_guard lock(mutex_);
    return data_.enabled;
  }
  void setEnabled(bool enabled) override {
    std::lock_guard lock(mutex_);
    data_.enabled = enabled;
  }
  std::optional<TunnelProviderProtocol> protocolConfiguration() const override {
    std::lock_guard lock(mutex_);
    return data_.protocol;
  }
  void setProtocolConfiguration(std::optional<TunnelProviderProtocol> protocol) override {
    std::lock_guard lock(mutex_);
    data_.protocol = std::move(protocol);
  }
  std::optional<std::string> localizedDescription() const override {
    std::lock_guard lock(mutex_);
    return data_.localizedDescription;
  }
  void setLocalizedDescription(std::optional<std::string> description) override {
    std::lock_guard lock(mutex_);
    data_.localizedDescription = std::move(description);
  }

  void saveToPreferences(SaveCompletion completion) override {
    // Taken at the call, so setters used while the save waits in the queue do not change what is
    // written.
    SavedConfiguration copy = snapshot();
    auto self = shared_from_this();
    backend_->worker.post([self, copy, completion = std::move(completion)]() mutable {
      auto& backend = *self->backend_;
      std::vector<std::string> disabled;
      auto error = backend.file.save(backend.owner, copy, &disabled);
      if (error) {
        diagnostic("network extension: cannot save the VPN configuration to " +
                   backend.file.path().string() + ": " + error->standardDescription() +
                   "; the save fails");
      } else {
        {
          std::lock_guard lock(self->mutex_);
          // Only the identity is copied back, so edits made since the snapshot stay in memory. The
          // position is obsolete once the element has an identifier.
          self->data_.identifier = copy.identifier;
          self->data_.position.reset();
        }
        backend.remember(copy);
        // Runs before the completion, so the caller already finds these sessions Disconnecting
        // rather than running.
        for (const auto& identity : disabled) backend.stop(identity);
      }
      std::move(completion).run(std::move(error));
    });
  }

  std::shared_ptr<TunnelProviderSession> connection() override;

  // Returns a copy, so callers can go on to the backend without holding this manager's mutex.
  SavedConfiguration snapshot() const {
    std::lock_guard lock(mutex_);
    return data_;
  }
  SimNetworkExtension::Backend& backend() { return *backend_; }

 private:
  std::shared_ptr<SimNetworkExtension::Backend> backend_;
  mutable std::mutex mutex_;
  SavedConfiguration data_;
  // The connection holds its manager; the manager only refers back to it.
  std::weak_ptr<SimSession> connection_;
};

// Keeps no status of its own. Each call takes a fresh snapshot of the manager, so a session
// obtained before the first save becomes usable once that save has set the identifier.
class SimSession : public TunnelProviderSession {
 public:
  explicit SimSession(std::shared_ptr<SimManager> manager) : manager_(std::move(manager)) {}

  VPNStatus status() const override { return manager_->backend().status(manager_->snapshot()); }
  std::shared_ptr<TunnelProviderManager> manager() const override { return manager_; }

  std::optional<SystemError> startTunnel(const StartOptions& options) override {
    auto identity = manager_->snapshot().identity();
    if (!identity) {
      return sessionError(SimNetworkExtension::kConfigurationInvalid,
                          "The VPN configuration is invalid.");
    }
    return manager_->backend().start(*identity, options);
  }

  void stopTunnel() override {
    if (auto identity = manager_->snapshot().identity()) manager_->backend().stop(*identity);
  }

  void sendProviderMessage(std::string message, ProviderReply reply) override {
    manager_->backend().send(manager_->snapshot(), std::move(message), std::move(reply));
  }

 private:
  std::shared_ptr<SimManager> manager_;
};

// Gives the same session for as long as someone holds it and a new one after that; nothing is lost
// in between, because the status lives in the backend. shared_from_this() needs the manager to be
// owned by a shared_ptr, so managers are made with make_shared.
std::shared_ptr<TunnelProviderSession> SimManager::connection() {
  std::lock_guard lock(mutex_);
  if (auto existing = connection_.lock()) return existing;
  auto created = std::make_shared<SimSession>(shared_from_this());
  connection_ = created;
  return created;
}

}  // namespace

// Call it without mutex_ held, since it locks that non-recursive mutex itself. It copies the
// configuration and the live observers under the lock and posts after releasing it. The handler
// gets a connection, not a status: reading it gives the status at that moment, so after two quick
// changes both calls may see the later one.
void SimNetworkExtension::Backend::notify(const std::string& identity) {
  std::optional<SavedConfiguration> latest;
  std::vector<std::shared_ptr<ObserverRecord>> observers;
  {
    std::lock_guard lock(mutex_);
    latest = sessions_[identity].latest;
    for (auto it = observers_.begin(); it != observers_.end();) {
      auto record = it->lock();
      if (!record || !record->active.load()) {
        it = observers_.erase(it);
      } else {
        observers.push_back(std::move(record));
        ++it;
      }
    }
  }
  if (!latest || observers.empty()) return;
  // The notification's connection belongs to a configuration object of its own, as the system
  // would hand it out.
  auto connection = std::make_shared<SimManager>(shared_from_this(), *latest)->connection();
  for (auto& record : observers) {
    mainQueue_.post([record, connection] {
      // Checked again on delivery, because the token may have been destroyed after the post.
      if (record->active.load()) record->handler(connection);
    });
  }
}

SimNetworkExtension::SimNetworkExtension(const SystemRoot& root, MainQueue& mainQueue,
                                         std::string owner, Timing timing)
    : backend_(std::make_shared<Backend>(root, mainQueue, std::move(owner), timing)) {}

SimNetworkExtension::~SimNetworkExtension() {
  // Done here and not left to the backend's destructor: queued saves hold managers, which hold the
  // backend that owns the queue, and dropping them breaks that cycle. It also joins the thread
  // now, so a last reference released later has no thread left to join.
  backend_->worker.shutdown();
}

void SimNetworkExtension::loadAllFromPreferences(LoadCompletion completion) {
  std::weak_ptr<Backend> weak = backend_;
  backend_->worker.post([weak, completion = std::move(completion)]() mutable {
    auto backend = weak.lock();
    if (!backend) return;
    auto loaded = backend->file.load(backend->owner);
    if (loaded.error) {
      diagnostic("network extension: cannot load the VPN configurations from " +
                 backend->file.path().string() + ": " + loaded.error->standardDescription() +
                 "; the load fails");
      std::move(completion).run({}, std::move(loaded.error));
      return;
    }
    Managers managers;
    for (auto& configuration : loaded.configurations) {
      // Must precede the move on the next line, which empties the configuration. It gives later
      // notifications the state just read.
      backend->remember(configuration);
      managers.push_back(std::make_shared<SimManager>(backend, std::move(configuration)));
    }
    std::move(completion).run(std::move(managers), std::nullopt);
  });
}

// The empty configuration has no identity, so its session reads as Invalid and refuses to start
// until a save succeeds.
std::shared_ptr<TunnelProviderManager> SimNetworkExtension::makeManager() {
  return std::make_shared<SimManager>(backend_, SavedConfiguration{});
}

std::unique_ptr<NetworkExtension::ObservationToken> SimNetworkExtension::observeStatusChanges(
    StatusHandler handler) {
  return std::make_unique<Token>(backend_->addObserver(std::move(handler)));
}

}  // namespace tvx::sim
