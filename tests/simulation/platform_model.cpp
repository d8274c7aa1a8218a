/*
 * Simulates the macOS services that a host uses, among them its main queue, files, authorization,
 * helper installation and plugin messenger, with the state of one World behind them. Time comes
 * from the World's scheduler, so timers, semaphore waits and the administrator's prompt pass in
 * simulated time. Outcomes that matter to the run's rules go to the World's observer as they
 * happen, and injected failures are drawn from its random source when the run is faulty. A UI call
 * enters through deliver, reaches the handler registered for its channel, and comes back through a
 * probe that reports either an answer or a dropped reply.
 */
#include "platform_model.h"

#include "world.h"

namespace tvx::simulation {

// ---- Main queue ----

void ModelMainQueue::post(Task task) {
  // The posted task inherits the context of the task that posts it, so its cause and message still
  // lead back to what started the work.
  Context context = world_.scheduler.context();
  world_.scheduler.post(world_.mainQueue, context, "posted", std::move(task));
}

// A timer starts a new chain of cause: the context is kept except for its cause, which becomes the
// timer, and its message, which is cleared. With the clock at 2 s, after(5) falls due at 7 s under
// the name "timer 5s". Zero or negative seconds go through post instead and keep the whole
// context.
void ModelMainQueue::after(int seconds, Task task) {
  if (seconds <= 0) {
    post(std::move(task));
    return;
  }
  Context context = world_.scheduler.context();
  context.cause = Cause::timer;
  context.message = 0;
  world_.scheduler.at(world_.scheduler.now() + seconds * kSecond, world_.mainQueue, context,
                      "timer " + std::to_string(seconds) + "s", std::move(task));
}

// ---- Lines ----

void ModelConsole::writeLine(std::string_view line) {
  world_.observer.consoleLine(std::string(line));
}

void ModelSystemLog::write(std::string_view entry) {
  world_.observer.systemLogEntry(std::string(entry));
}

// ---- Bundle and files ----

std::optional<std::string> ModelBundle::infoString(const std::string& key) const {
  if (key == "HelperCFBundleShortVersionString") return kHelperVersion;
  if (key == "HelperCFBundleVersion") return kHelperBuild;
  if (key == "CFBundleIdentifier") return "com.tarvenix.mac";
  return std::nullopt;
}

// The key is ignored, so text looked up in a run is the default its caller passed.
std::string ModelBundle::localizedString(const std::string&,
                                         const std::string& defaultValue) const {
  return defaultValue;
}

// Two paths can exist: the extension's, fixed by the swarm's settings, and the helper tool's,
// which follows the helper model's current state. Any other path is reported absent.
bool ModelFiles::itemExists(const std::string& path) const {
  if (path == std::string(ModelBundle::kPlugIns) + "/PacketTunnel.appex") {
    return world_.swarm.packetTunnel;
  }
  if (path == "/Library/PrivilegedHelperTools/com.tarvenix.mac.helper") {
    return world_.helper.helperFile;
  }
  return false;
}

std::optional<std::string> ModelLoader::pendingError() {
  std::optional<std::string> error = std::move(pending);
  // Moving from an optional leaves it engaged, so without the reset a second read would find a
  // moved-from string instead of no error. Reading therefore consumes the error.
  pending.reset();
  world_.observer.loaderRead(error);
  return error;
}

// ---- Core library ----

void ModelCoreLibrary::init(const std::string& deviceApp, const std::string& deviceName,
                            const std::string& deviceBrand, const std::string& deviceModel,
                            const std::string& deviceOsVersion) {
  ++inits;
  // The whole map is replaced, so values from an earlier init don't survive. Before the first
  // init, property answers an empty string.
  device = {{"deviceApp", deviceApp},
            {"deviceName", deviceName},
            {"deviceBrand", deviceBrand},
            {"deviceModel", deviceModel},
            {"deviceOsVersion", deviceOsVersion}};
}

std::string ModelCoreLibrary::property(const std::string& name) {
  auto it = device.find(name);
  return it == device.end() ? std::string() : it->second;
}

// ---- Semaphores ----

namespace {

// A counting semaphore on simulated time. The census goes up and down with its lifetime, so a
// semaphore still held after the host has gone shows up there.
class ModelSemaphore : public Semaphore {
 public:
  ModelSemaphore(World& world, long initial) : world_(world), count_(initial) {
    ++world_.census.semaphores;
  }
  ~ModelSemaphore() override { --world_.census.semaphores; }

  void signal() override { ++count_; }

  bool wait(std::chrono::nanoseconds timeout) override {
    world_.observer.waitBegins();
    Nanos deadline = world_.scheduler.now() + static_cast<Nanos>(timeout.count());
    // signal only raises the count; the wait ends when the scheduler finds this predicate true or
    // reaches the deadline. The count is taken only on success, so a timed-out wait leaves it
    // unchanged.
    bool signalled = world_.scheduler.block(deadline, [this] { return count_ > 0; });
    if (signalled) --count_;
    world_.observer.waitEnds(signalled);
    return signalled;
  }

 private:
  World& world_;
  long count_;
};

}  // namespace

std::shared_ptr<Semaphore> ModelSemaphores::make(long initial) {
  return std::make_shared<ModelSemaphore>(world_, initial);
}

// ---- Authorization and installation ----

OSStatus ModelAuthorization::create(const AuthorizationRights* rights, AuthorizationFlags flags,
                                    AuthorizationRef* out) {
  const Swarm& swarm = world_.swarm;
  bool faulty = world_.faulty;
  // An empty rights set asks for a bare reference and opens no prompt. The chance of refusal is
  // drawn only in a faulty run.
  if (rights == nullptr || rights->count == 0) {
    if (faulty && world_.random.chance(swarm.emptyReferenceRefused)) {
      world_.trace.line(world_.scheduler.now(), "authorization: empty reference refused");
      world_.observer.installation(Observer::Installation::emptyReferenceRefused);
      return errAuthorizationInvalidSet;
    }
    *out = static_cast<AuthorizationRef>(next_++);
    ++live;
    return errAuthorizationSuccess;
  }
  bool blessRight = rights->count == 1 && rights->items != nullptr &&
                    rights->items[0].name != nullptr &&
                    std::string(rights->items[0].name) == kBlessRight;
  bool interactive = (flags & kAuthorizationFlagInteractionAllowed) != 0;
  // The request must hold exactly one right, the blessing's, and allow interaction. Otherwise it
  // is refused before a prompt is counted or opened, and *out stays unset.
  if (!blessRight || !interactive) {
    world_.trace.line(world_.scheduler.now(), "authorization: rights or flags not the blessing's");
    return errAuthorizationInvalidSet;
  }
  // The prompt holds the asking queue until the administrator answers.
  ++prompts;
  Nanos answerIn = faulty ? world_.random.between(0, swarm.promptLongest)
                          : world_.random.between(0, 20 * kMillisecond);
  world_.trace.line(world_.scheduler.now(),
                    "authorization: prompt open for " + Trace::time(answerIn) + " s");
  world_.observer.promptOpens();
  // The predicate is constantly false, so the prompt lasts until its drawn answer time and cannot
  // end early.
  world_.scheduler.block(world_.scheduler.now() + answerIn, [] { return false; });
  world_.observer.promptCloses();
  OSStatus status = errAuthorizationSuccess;
  if (faulty && world_.random.chance(swarm.promptCancelled)) {
    status = errAuthorizationCanceled;
  } else if (faulty && world_.random.chance(swarm.promptDenied)) {
    // Drawn only when the prompt was not cancelled, so the denial chance applies to the remaining
    // prompts.
    status = errAuthorizationDenied;
  }
  world_.trace.line(world_.scheduler.now(), std::string("authorization: prompt ") +
                                                (status == errAuthorizationSuccess    ? "allowed"
                                                 : status == errAuthorizationCanceled ? "cancelled"
                                                                                      : "denied"));
  if (status != errAuthorizationSuccess) {
    world_.observer.installation(Observer::Installation::promptRefused);
    return status;
  }
  *out = static_cast<AuthorizationRef>(next_++);
  ++live;
  return errAuthorizationSuccess;
}

OSStatus ModelAuthorization::free(AuthorizationRef, AuthorizationFlags) {
  // Balances the increment in create; the reference itself isn't checked, so live is a plain count
  // of references outstanding.
  --live;
  return errAuthorizationSuccess;
}

bool ModelJobBless::bless(JobDomain, const std::string& label, AuthorizationRef,
                          JobBlessError* error) {
  // A wrong label fails before any random draw; the right one can fail only in a faulty run.
  if (label != HelperModel::kServiceName ||
      (world_.faulty && world_.random.chance(world_.swarm.blessFails))) {
    world_.trace.line(world_.scheduler.now(), "bless: failed");
    if (error != nullptr) error->localizedDescription = kFailure;
    world_.observer.installation(Observer::Installation::blessFailed);
    return false;
  }
  // The helper is installed before the outcome is reported, so the observer already sees it in
  // place.
  world_.helper.install();
  world_.trace.line(world_.scheduler.now(), "bless: helper installed");
  world_.observer.installation(Observer::Installation::installed);
  return true;
}

bool ModelJobBless::jobInstalled(JobDomain, const std::string& label) const {
  return label == HelperModel::kServiceName && world_.helper.jobDescription;
}

// ---- Messenger ----

namespace {

// The reply handle of one call: tells the oracle the answer, or that the handle was dropped
// without one.
class ReplyProbe {
 public:
  ReplyProbe(World& world, std::uint32_t call) : world_(&world), call_(call) {}
  // Moving empties the source, so only the last holder of the handle can report. Otherwise each
  // moved-from temporary would report a dropped answer when destroyed.
  ReplyProbe(ReplyProbe&& other) noexcept
      : world_(std::exchange(other.world_, nullptr)), call_(other.call_) {}
  ReplyProbe& operator=(ReplyProbe&&) = delete;
  ~ReplyProbe() {
    if (world_ != nullptr) world_->observer.answerDropped(call_);
  }

  void operator()(Bytes bytes) {
    // Clearing world_ first keeps the destructor from also reporting this call as dropped. The
    // handle can be run once: afterwards it has no world to report to.
    World* world = std::exchange(world_, nullptr);
    auto reply = MethodCodec::decodeReply(bytes);
    if (!reply.ok()) {
      world->observer.answered(call_, ChannelError{"(undecodable reply)", std::nullopt, {}});
      return;
    }
    world->observer.answered(call_, reply.value());
  }

 private:
  World* world_;
  std::uint32_t call_;
};

}  // namespace

void ModelMessenger::send(const std::string&, Bytes, BinaryReply reply) {
  // The UI layer has no handler for what the host's plugins send: an empty answer.
  if (reply) std::move(reply).run(Bytes{});
}

void ModelMessenger::setMessageHandler(const std::string& channel, BinaryMessageHandler handler) {
  // An empty handler unregisters the channel, and later calls on it take the path without a
  // handler in deliver.
  if (handler) {
    handlers_[channel] = std::move(handler);
  } else {
    handlers_.erase(channel);
  }
}

void ModelMessenger::secondAnswerDropped(std::string_view kind) {
  world_.observer.secondAnswer(kind);
}

void ModelMessenger::deliver(std::uint32_t id, const std::string& channel, const MethodCall& call) {
  auto it = handlers_.find(channel);
  if (it == handlers_.end()) {
    // With no handler, an empty reply goes through the probe at once, so the call counts as
    // answered rather than dropped.
    ReplyProbe(world_, id)(Bytes{});
    return;
  }
  // A copy: the handler may replace itself.
  BinaryMessageHandler handler = it->second;
  handler(MethodCodec::encodeCall(call), ReplyProbe(world_, id));
}

// ---- Deep links and the application ----

std::optional<NSURL> ModelDeepLink::universalLink(const NSUserActivity& activity) const {
  // An activity of another type gives no link, even if it carries a webpageURL.
  if (activity.activityType != NSUserActivityTypeBrowsingWeb) return std::nullopt;
  return activity.webpageURL;
}

void ModelDeepLink::handleLink(const std::string& link) {
  world_.observer.linkHandedOver(link);
}

bool ModelApplication::hasVisibleWindows() const {
  for (const auto& window : windows_) {
    if (window->isVisible()) return true;
  }
  return false;
}

}  // namespace tvx::simulation
