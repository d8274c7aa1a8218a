/*
 * Simulates the system's VPN preferences and the tunnel sessions built on them, with delays and
 * failures drawn from the world's random source. The shared state is the list `saved`: managers
 * hold private copies of a configuration's settings until a save writes them there, and sessions
 * look their entry up by id each time they are asked. Loads, saves and provider replies finish
 * later through the scheduler on the network queue. Status changes made through setStatus are
 * traced and announced to observers in a separate event on the main queue. A delayed event finds
 * its entry again and checks the status before it acts, since other events may have run in
 * between.
 */
#include "network_model.h"

#include <algorithm>

#include "world.h"

namespace tvx::simulation {

namespace {

constexpr const char* kErrorDomain = "NEVPNErrorDomain";

// Ties a status handler's registration to the life of this token: destroying it forgets the
// handler. It keeps a reference to the world and uses it in the destructor, so the world must
// outlive it.
class ModelObservation : public NetworkExtension::ObservationToken {
 public:
  ModelObservation(World& world, std::uint64_t registration)
      : world_(world), registration_(registration) {
    ++world_.census.observations;
  }
  ~ModelObservation() override {
    world_.network.forget(registration_);
    --world_.census.observations;
  }

 private:
  World& world_;
  std::uint64_t registration_;
};

// The text goes into trace lines and event labels. The "?" is for a value outside the enumeration.
const char* statusName(VPNStatus status) {
  switch (status) {
    case VPNStatus::Invalid:
      return "invalid";
    case VPNStatus::Disconnected:
      return "disconnected";
    case VPNStatus::Connecting:
      return "connecting";
    case VPNStatus::Connected:
      return "connected";
    case VPNStatus::Reasserting:
      return "reasserting";
    case VPNStatus::Disconnecting:
      return "disconnecting";
  }
  return "?";
}

}  // namespace

// ---- Manager and session ----

ModelManager::ModelManager(World& world, std::uint32_t id) : world_(world), id_(id) {
  // Counts living managers; the destructor takes this one off again.
  ++world_.census.managers;
}

ModelManager::~ModelManager() {
  --world_.census.managers;
}

// Takes over the settings that a save writes back. The status isn't copied, because a session
// reads it from the preferences.
void ModelManager::copyFrom(const SavedConfiguration& saved) {
  enabled_ = saved.enabled;
  protocol_ = saved.protocol;
  description_ = saved.description;
}

void ModelManager::saveToPreferences(SaveCompletion completion) {
  // What is saved is what the configuration holds now.
  auto self = shared_from_this();
  // Copies are taken now, so changes made to the manager before the save completes aren't part of
  // it. `self` keeps the manager alive until then, even if the caller lets go of it.
  bool enabled = enabled_;
  auto protocol = protocol_;
  auto description = description_;
  // The completion keeps the rest of the caller's context, but is marked as a completion and
  // belongs to no message.
  Context context = world_.scheduler.context();
  context.cause = Cause::completion;
  context.message = 0;
  world_.scheduler.at(
      world_.scheduler.now() + world_.network.completionDelay(), world_.networkQueue, context,
      "save completes",
      [self, enabled, protocol, description, completion = std::move(completion)]() mutable {
        // The preferences change only here, after the delay. Of two overlapping saves, the one
        // that completes last decides the settings, whichever was asked for first.
        auto error = self->world_.network.save(self, enabled, protocol, description);
        std::move(completion).run(std::move(error));
      });
}

std::shared_ptr<TunnelProviderSession> ModelManager::connection() {
  // Made on first use and then reused. The session refers back weakly, so manager and session
  // don't keep each other alive. weak_from_this needs a manager owned by a shared_ptr, which is
  // why managers are built with make_shared.
  if (!session_) session_ = std::make_shared<ModelSession>(world_, weak_from_this());
  return session_;
}

ModelSession::ModelSession(World& world, std::weak_ptr<ModelManager> manager)
    : world_(world), manager_(std::move(manager)) {
  ++world_.census.sessions;
}

ModelSession::~ModelSession() {
  --world_.census.sessions;
}

std::uint32_t ModelSession::id() const {
  auto manager = manager_.lock();
  // 0 stands for a manager that is gone or was never saved. find() answers 0 with null, so such a
  // session reports Invalid and refuses to start.
  return manager ? manager->id() : 0;
}

// Reads the entry afresh, so a session held for long shows the present status, and Invalid once
// its configuration has been removed.
VPNStatus ModelSession::status() const {
  const SavedConfiguration* saved = world_.network.find(id());
  return saved == nullptr ? VPNStatus::Invalid : saved->status;
}

// Returns an error when the start is refused and nullopt when it is accepted. Accepted doesn't
// mean connected: the status goes to Connecting now and to Connected in a later event.
std::optional<SystemError> ModelSession::startTunnel(const StartOptions& options) {
  SavedConfiguration* saved = world_.network.find(id());
  auto refused = [this](int code, const char* why) {
    world_.trace.line(world_.scheduler.now(), std::string("start refused: ") + why);
    return SystemError(kErrorDomain, code, why);
  };
  if (saved == nullptr) return refused(1, "The configuration is invalid.");
  if (!saved->enabled) return refused(2, "The configuration is disabled.");
  // Without faults the random source isn't asked at all, so the draws that follow depend on
  // whether faults are on.
  if (world_.faulty && world_.random.chance(world_.swarm.startFails)) {
    return refused(5, "The tunnel could not be started (model).");
  }
  VPNStatus before = saved->status;
  world_.trace.line(world_.scheduler.now(), "tunnel started");
  // Told of every accepted start, along with the status before it. If the tunnel is already
  // connecting or connected, this is all that happens.
  world_.observer.tunnelStarted(options, before);
  if (before == VPNStatus::Disconnected || before == VPNStatus::Invalid) {
    // The event carries the id and not the pointer, since entries may be added or removed before
    // it runs.
    std::uint32_t configuration = saved->id;
    world_.network.setStatus(configuration, VPNStatus::Connecting);
    // The provider comes up a moment later, unless something stopped it meanwhile.
    world_.scheduler.at(world_.scheduler.now() + world_.random.between(50, 400) * kMillisecond,
                        world_.systemQueue, Context{}, "provider connects",
                        [&world = world_, configuration] {
                          SavedConfiguration* now = world.network.find(configuration);
                          // If stopTunnel comes 100 ms into a 300 ms start, the status is no
                          // longer Connecting when this runs, and the tunnel isn't brought up.
                          if (now != nullptr && now->status == VPNStatus::Connecting) {
                            world.network.setStatus(configuration, VPNStatus::Connected);
                          }
                        });
  }
  return std::nullopt;
}

void ModelSession::stopTunnel() {
  SavedConfiguration* saved = world_.network.find(id());
  // Reported before the checks, so a stop that finds nothing to stop is seen as well.
  world_.observer.tunnelStopped();
  if (saved == nullptr) return;
  VPNStatus status = saved->status;
  // Already down or on its way there. A tunnel that is still connecting or reasserting passes this
  // test and is stopped.
  if (status == VPNStatus::Disconnected || status == VPNStatus::Invalid ||
      status == VPNStatus::Disconnecting) {
    return;
  }
  std::uint32_t configuration = saved->id;
  world_.network.setStatus(configuration, VPNStatus::Disconnecting);
  world_.scheduler.at(world_.scheduler.now() + world_.random.between(10, 200) * kMillisecond,
                      world_.systemQueue, Context{}, "provider stops",
                      [&world = world_, configuration] {
                        SavedConfiguration* now = world.network.find(configuration);
                        // Acts only if the stop is still under way: the configuration may have
                        // been removed or disconnected by another change.
                        if (now != nullptr && now->status == VPNStatus::Disconnecting) {
                          world.network.setStatus(configuration, VPNStatus::Disconnected);
                        }
                      });
}

void ModelSession::sendProviderMessage(std::string message, ProviderReply reply) {
  SavedConfiguration* saved = world_.network.find(id());
  // Only Connected counts as running; a reasserting tunnel gets the error too.
  bool running = saved != nullptr && saved->status == VPNStatus::Connected;
  world_.observer.providerMessage(message, running);
  if (!running) {
    // This answer runs inside the call, before sendProviderMessage returns, unlike the "ok" below.
    // Callers must cope with both orders.
    std::move(reply).run(SystemError(kErrorDomain, 3, "The provider is not running."),
                         std::nullopt);
    return;
  }
  // The silent provider: the reply is never run, so a caller that must go on needs a time limit of
  // its own.
  if (world_.faulty && world_.random.chance(world_.swarm.providerSilent)) return;
  Context context = world_.scheduler.context();
  context.cause = Cause::completion;
  context.message = 0;
  world_.scheduler.at(world_.scheduler.now() + world_.network.completionDelay(),
                      world_.networkQueue, context, "provider replies",
                      [reply = std::move(reply)]() mutable {
                        std::move(reply).run(std::nullopt, std::string("ok"));
                      });
}

// ---- The preferences ----

std::int64_t NetworkModel::completionDelay() {
  // At most 2 ms without faults. Each call draws a random number, so adding or moving a call
  // changes what the rest of a seed does.
  Nanos longest = world_.faulty ? world_.swarm.completionLongest : 2 * kMillisecond;
  return world_.random.between(0, longest);
}

// Returns null for 0 and for an id that isn't in the list. The pointer is for use at once: look
// the id up again after a delay or after entries were added or removed.
SavedConfiguration* NetworkModel::find(std::uint32_t id) {
  if (id == 0) return nullptr;
  for (auto& s : saved) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

std::uint32_t NetworkModel::add(SavedConfiguration configuration) {
  // Replaces whatever id the caller's copy carries, so this is for new entries; save() puts a
  // returning configuration back without it.
  configuration.id = ++ids_;
  saved.push_back(configuration);
  return configuration.id;
}

int NetworkModel::ours() const {
  int count = 0;
  for (const auto& s : saved) {
    // An entry saved without a protocol, or with another server address, isn't counted even when
    // its `ours` flag is set.
    if (s.ours && s.protocol && s.protocol->serverAddress == kServerAddress) ++count;
  }
  return count;
}

void NetworkModel::loadAllFromPreferences(LoadCompletion completion) {
  world_.observer.configurationsLoaded();
  Context context = world_.scheduler.context();
  context.cause = Cause::completion;
  context.message = 0;
  // Failure is settled at the call, as the event's label needs it, while a save settles its own on
  // completion.
  bool fails = world_.faulty && world_.random.chance(world_.swarm.loadFails);
  world_.scheduler.at(
      world_.scheduler.now() + completionDelay(), world_.networkQueue, context,
      fails ? "load fails" : "load completes",
      [this, fails, completion = std::move(completion)]() mutable {
        if (fails) {
          std::move(completion).run({}, SystemError(kErrorDomain, 4, "Loading failed (model)."));
          return;
        }
        Managers managers;
        // The list is read when the load completes, so saves that finish during the delay are in
        // it. Each load makes new managers; a change to one reaches the others only through a save
        // and another load.
        for (const auto& s : saved) {
          if (!s.ours) continue;
          auto manager = std::make_shared<ModelManager>(world_, s.id);
          manager->copyFrom(s);
          managers.push_back(std::move(manager));
        }
        std::move(completion).run(std::move(managers), std::nullopt);
      });
}

std::shared_ptr<TunnelProviderManager> NetworkModel::makeManager() {
  // Id 0 marks a manager not saved yet; its first successful save gives it one.
  return std::make_shared<ModelManager>(world_, 0);
}

std::unique_ptr<NetworkExtension::ObservationToken> NetworkModel::observeStatusChanges(
    StatusHandler handler) {
  // Every registration gets its own number, so the same handler registered twice is called twice,
  // and each token removes just its own.
  std::uint64_t registration = ++registrations_;
  observers_[registration] = std::move(handler);
  return std::make_unique<ModelObservation>(world_, registration);
}

std::optional<SystemError> NetworkModel::save(const std::shared_ptr<ModelManager>& manager,
                                              bool enabled,
                                              std::optional<TunnelProviderProtocol> protocol,
                                              std::optional<std::string> description) {
  // Decided before anything is written, so a failed save leaves the preferences as they were.
  if (world_.faulty && world_.random.chance(world_.swarm.saveFails)) {
    world_.trace.line(world_.scheduler.now(), "preferences: save failed");
    return SystemError(kErrorDomain, 6, "Saving failed (model).");
  }
  // The id is read at completion. If a new manager is saved twice in quick succession, the first
  // save to complete adds the entry and the second finds and updates it.
  SavedConfiguration* existing = find(manager->id());
  std::uint32_t id = 0;
  if (existing != nullptr) {
    // The status isn't touched: saving a connected configuration as disabled leaves its tunnel
    // connected.
    existing->enabled = enabled;
    existing->protocol = protocol;
    existing->description = description;
    id = existing->id;
  } else {
    // A configuration keeps its identity: one saved again after another application removed
    // it comes back under the same one.
    SavedConfiguration added;
    added.enabled = enabled;
    added.protocol = protocol;
    added.description = description;
    if (manager->id() != 0) {
      added.id = manager->id();
      saved.push_back(added);
      id = added.id;
    } else {
      id = add(added);
      // Without this the manager would keep id 0, and its next save would add a second entry.
      manager->saved(id);
    }
  }
  // Keeps at most one configuration enabled. The others are disabled, and one that was running
  // goes straight to Disconnected without passing through Disconnecting.
  if (enabled) {
    for (auto& s : saved) {
      if (s.id == id || !s.enabled) continue;
      s.enabled = false;
      if (s.status != VPNStatus::Disconnected && s.status != VPNStatus::Invalid) {
        // setStatus adds and removes no entries and only posts the handlers for later, so the loop
        // over `saved` can go on.
        setStatus(s.id, VPNStatus::Disconnected);
      }
    }
  }
  world_.trace.line(world_.scheduler.now(), "preferences: saved configuration " +
                                                std::to_string(id) +
                                                (enabled ? " enabled" : " disabled"));
  world_.observer.configurationsChanged(false);
  return std::nullopt;
}

// Also takes an id that is no longer in the list: nothing is stored then, but the change is still
// traced and announced. removeOurs depends on this to announce Invalid after erasing the entry.
void NetworkModel::setStatus(std::uint32_t id, VPNStatus status) {
  SavedConfiguration* saved = find(id);
  SavedConfiguration snapshot;
  if (saved != nullptr) {
    saved->status = status;
    snapshot = *saved;
  } else {
    snapshot.id = id;
    snapshot.status = status;
  }
  world_.trace.line(world_.scheduler.now(),
                    "status: configuration " + std::to_string(id) + " " + statusName(status));
  // The notification carries a connection of that configuration, as the system makes it.
  auto manager = std::make_shared<ModelManager>(world_, id);
  manager->copyFrom(snapshot);
  std::shared_ptr<TunnelProviderSession> session = manager->connection();
  std::vector<std::uint64_t> registrations;
  // Fixes who hears of this change: a handler registered after it isn't called for it.
  for (const auto& [registration, handler] : observers_) registrations.push_back(registration);
  if (registrations.empty()) return;
  // The event holds the manager as well as the session, because the session's link to it is weak;
  // without it the handlers would see id 0 and Invalid. The session reads its status live, so
  // after two quick changes both notifications can show the later one.
  world_.scheduler.post(world_.mainQueue, Context{0, Cause::notification, 0},
                        std::string("status notification ") + statusName(status),
                        [this, manager, session, registrations] {
                          for (std::uint64_t registration : registrations) {
                            // A handler forgotten between the change and the event is skipped,
                            // including one dropped by an earlier handler in this loop.
                            auto it = observers_.find(registration);
                            if (it == observers_.end()) continue;
                            // Called through a copy, since the handler may destroy its own token,
                            // which removes the registration while it runs.
                            StatusHandler handler = it->second;
                            handler(session);
                          }
                        });
}

// Removes the first matching configuration, and does nothing if there is none. Managers that still
// carry its id report Invalid from then on, and saving one brings the entry back.
void NetworkModel::removeOurs() {
  auto it = std::find_if(saved.begin(), saved.end(), [](const SavedConfiguration& s) {
    return s.ours && s.protocol && s.protocol->serverAddress == kServerAddress;
  });
  if (it == saved.end()) return;
  std::uint32_t id = it->id;
  // Copied before the erase, which ends the iterator's use; the old status is needed below.
  SavedConfiguration gone = *it;
  saved.erase(it);
  world_.trace.line(world_.scheduler.now(),
                    "preferences: another application removed configuration " + std::to_string(id));
  world_.observer.configurationsChanged(true);
  // Only a configuration that was active is announced as Invalid. One that was disconnected goes
  // without a notification, so observers don't hear of it.
  if (gone.status != VPNStatus::Disconnected && gone.status != VPNStatus::Invalid) {
    setStatus(id, VPNStatus::Invalid);
  }
}

void NetworkModel::enableAnother() {
  SavedConfiguration other;
  // Keeps the entry out of loads, of ours() and of churn(), while it still takes part in the rule
  // that one configuration is enabled.
  other.ours = false;
  other.enabled = true;
  other.protocol = TunnelProviderProtocol{std::string("vpn.example.org"), false};
  std::uint32_t id = add(other);
  // Each call adds a new entry, so this also disables the one an earlier call left enabled.
  for (auto& s : saved) {
    if (s.id == id || !s.enabled) continue;
    s.enabled = false;
    if (s.status != VPNStatus::Disconnected && s.status != VPNStatus::Invalid) {
      setStatus(s.id, VPNStatus::Disconnected);
    }
  }
  world_.trace.line(world_.scheduler.now(), "preferences: another VPN enabled");
  world_.observer.configurationsChanged(false);
}

void NetworkModel::churn() {
  std::vector<std::uint32_t> ids;
  for (const auto& s : saved) {
    if (s.ours) ids.push_back(s.id);
  }
  if (ids.empty()) return;
  std::uint32_t id = ids[world_.random.below(ids.size())];
  // Can't be null: the id was collected from the same list just above.
  SavedConfiguration* s = find(id);
  // The system moves the status through a passing state and on to a settled one: a connected
  // tunnel reasserts and comes back, or drops; a disconnected one tries and fails.
  VPNStatus passing;
  VPNStatus settled;
  if (s->status == VPNStatus::Connected) {
    bool drops = world_.random.chance(500);
    passing = drops ? VPNStatus::Disconnecting : VPNStatus::Reasserting;
    settled = drops ? VPNStatus::Disconnected : VPNStatus::Connected;
  } else if (s->status == VPNStatus::Disconnected) {
    // This attempt comes from the system: it doesn't look at whether the configuration is enabled,
    // and the observer isn't told of a tunnel start.
    passing = VPNStatus::Connecting;
    settled = VPNStatus::Disconnected;
  } else {
    // Invalid and the passing states are left alone.
    return;
  }
  setStatus(id, passing);
  world_.scheduler.at(world_.scheduler.now() + world_.random.between(1, 500) * kMillisecond,
                      world_.systemQueue, Context{}, "status settles",
                      [this, id, passing, settled] {
                        SavedConfiguration* now = find(id);
                        // Settles only what this call set in motion. If a connected tunnel
                        // reasserts and is stopped meanwhile, the status is Disconnecting, not
                        // Reasserting, and it isn't put back to Connected.
                        if (now != nullptr && now->status == passing) setStatus(id, settled);
                      });
}

}  // namespace tvx::simulation
