/*
 * Simulates the XPC link to the helper and the daemon behind it, which is launched on demand and
 * can end, be interrupted or be removed. A sent message is decoded and recorded, waits in its
 * connection's outbox, and is delivered by a pump task on that connection's queue; then it is
 * answered after a drawn delay, fails through its error handler, or stays unanswered. The message
 * records belong to the helper model, while the connection holds the handlers under the same ids.
 * Faults are drawn from the world's random source, so adding or reordering draws changes what a
 * given seed does.
 */
#include "helper_model.h"

#include <algorithm>

#include "channel/message_codec.h"
#include "world.h"

namespace tvx::simulation {

namespace {

// The remote object of a connection: every message goes through the connection, with the one
// error handler the proxy was made with.
class ModelRemoteObject : public XpcRemoteObject {
 public:
  ModelRemoteObject(World& world, std::shared_ptr<ModelConnection> connection,
                    XpcErrorHandler errorHandler)
      : world_(world),
        connection_(std::move(connection)),
        errorHandler_(std::make_shared<const XpcErrorHandler>(std::move(errorHandler))) {
    ++world_.census.remoteObjects;
  }
  ~ModelRemoteObject() override { --world_.census.remoteObjects; }

  bool conformsTo(std::string_view protocolName) const override {
    return connection_->interface() == protocolName;
  }
  void send(std::vector<std::uint8_t> body, XpcReplyHandler reply) override {
    connection_->send(std::move(body), std::move(reply), errorHandler_);
  }

 private:
  World& world_;
  // Strong on purpose: the proxies keep their connection alive, while the helper model lists it
  // only weakly.
  std::shared_ptr<ModelConnection> connection_;
  // Shared with each message sent, so the handler can still run after the proxy itself has gone.
  std::shared_ptr<const XpcErrorHandler> errorHandler_;
};

// The limit of the call that waits for a message's reply: the update channel's 40 s, 5 s for
// every other.
Nanos limitFor(const std::string& selector) {
  return selector == "inAppUpdateWithPath:processID:reply:" ? 40 * kSecond : 5 * kSecond;
}

const char* errorName(XpcErrorKind kind) {
  switch (kind) {
    case XpcErrorKind::interrupted:
      return "interrupted";
    case XpcErrorKind::invalidated:
      return "invalidated";
    case XpcErrorKind::replyInvalid:
      return "reply invalid";
  }
  return "?";
}

}  // namespace

// ---- Connection ----

ModelConnection::ModelConnection(World& world, HelperModel& helper, std::uint32_t id,
                                 std::string service)
    : world_(world),
      helper_(helper),
      id_(id),
      service_(std::move(service)),
      queue_(world.scheduler.addQueue("xpc" + std::to_string(id))) {
  ++world_.census.connections;
}

// Covers messages not yet delivered as well as those delivered without an answer. The posted tasks
// capture only the error handler, since the connection no longer exists when they run.
ModelConnection::~ModelConnection() {
  // The last proxy has gone: what still waits reaches its error handler.
  for (auto& [message, held] : held_) {
    if (!held.error || !*held.error) continue;
    auto error = held.error;
    Context context{helper_.message(message).context.call, Cause::failure, message};
    world_.scheduler.post(queue_, context, "error handler (connection released)", [error] {
      (*error)(XpcError{XpcErrorKind::invalidated, "The connection was released."});
    });
  }
  --world_.census.connections;
}

// Messages sent before this call have been waiting in the outbox; their delivery starts here.
void ModelConnection::resume() {
  resumed_ = true;
  if (!outbox_.empty()) schedulePump();
}

std::shared_ptr<XpcRemoteObject> ModelConnection::remoteObjectProxy(XpcErrorHandler errorHandler) {
  return std::make_shared<ModelRemoteObject>(world_, shared_from_this(), std::move(errorHandler));
}

// The body is a list with the selector first and the arguments after it. A body that does not
// decode to that shape is still recorded and delivered, but without selector or arguments.
void ModelConnection::send(std::vector<std::uint8_t> body, XpcReplyHandler reply,
                           std::shared_ptr<const XpcErrorHandler> error) {
  HelperMessage message;
  message.connection = id_;
  auto decoded = MessageCodec::decode(body);
  const ValueList* values = decoded ? decoded.value().getIf<ValueList>() : nullptr;
  if (values != nullptr && !values->empty() && (*values)[0].is<std::string>()) {
    message.selector = *(*values)[0].getIf<std::string>();
    message.arguments.assign(values->begin() + 1, values->end());
  }
  // Read before the handler is moved into the held entry below, which would leave nothing to test.
  message.expectsReply = static_cast<bool>(reply);
  // The sender's context, task and time are kept because delivery runs later in a task of its own;
  // reply and error tasks take the call from here, and delays at the limit count from this time.
  message.context = world_.scheduler.context();
  message.task = world_.scheduler.currentTask();
  message.queue = world_.scheduler.currentQueue();
  message.sentAt = world_.scheduler.now();
  std::uint32_t id = helper_.addMessage(std::move(message));
  // Stored before the state check, because fail() takes the error handler out of this map.
  held_[id] = Held{std::move(reply), std::move(error)};
  world_.observer.helperSent(helper_.message(id));
  // Even on a dead connection the error handler is posted to the queue and does not run inside
  // send().
  if (state_ == State::invalidated) {
    fail(id, XpcErrorKind::invalidated);
    return;
  }
  outbox_.push_back(id);
  if (resumed_) schedulePump();
}

// At most one pump task is pending, however many messages are sent meanwhile; one pump empties the
// outbox. The weak pointer keeps the task from prolonging the connection's life.
void ModelConnection::schedulePump() {
  if (pumpPending_) return;
  pumpPending_ = true;
  std::weak_ptr<ModelConnection> weak = weak_from_this();
  world_.scheduler.post(queue_, Context{0, Cause::model, 0}, "connection delivers", [weak] {
    if (auto self = weak.lock()) self->pump();
  });
}

void ModelConnection::pump() {
  // Cleared first, so that anything queued from here on can schedule another pump.
  pumpPending_ = false;
  if (state_ == State::invalidated || outbox_.empty()) return;
  if (state_ == State::idle) {
    // The daemon is sought only when there is something to deliver, which launches it if it is
    // installed but not running. If it cannot be reached, the connection is invalidated for good
    // and the whole outbox fails.
    std::optional<std::uint32_t> reached = helper_.reach();
    if (!reached) {
      world_.trace.line(world_.scheduler.now(), "xpc" + std::to_string(id_) + ": unreachable");
      invalidate();
      return;
    }
    state_ = State::connected;
    daemon_ = *reached;
  }
  while (!outbox_.empty() && state_ == State::connected) {
    std::uint32_t message = outbox_.front();
    outbox_.pop_front();
    deliver(message);
  }
}

void ModelConnection::deliver(std::uint32_t id) {
  HelperMessage& message = helper_.message(id);
  message.state = HelperMessage::State::delivered;
  message.instance = daemon_;
  std::optional<ValueList> reply = helper_.receive(message);
  if (!message.expectsReply) {
    // A one-way message is finished once delivered: its error handler is released and a later
    // interruption does not report it.
    held_.erase(id);
    return;
  }
  // Listed before the reply is looked at, so that a message the daemon never answers can still
  // fail when the connection is interrupted or invalidated.
  waiting_.push_back(id);
  if (!reply) return;  // the daemon keeps it for good

  const Swarm& swarm = world_.swarm;
  Random& random = world_.random;
  Nanos now = world_.scheduler.now();
  // The ordinary delay is up to 5 ms from delivery; the faults below may replace it.
  Nanos due = now + random.between(0, 5 * kMillisecond);
  bool misshaped = false;
  Nanos limit = limitFor(message.selector);
  // A reply may be withheld altogether or given a wrong shape, and apart from that gets at most
  // one of three delays. For a message with the 5 s limit sent at 10 s, "at limit" lands within a
  // nanosecond of 15 s, "late" falls between 15 s and 45 s, and "slow" is up to 4.999 s after
  // delivery.
  if (world_.faulty) {
    if (random.chance(swarm.replyNever)) return;
    if (random.chance(swarm.replyMisshaped)) misshaped = true;
    if (random.chance(swarm.replyAtLimit)) {
      due = message.sentAt + limit + random.between(-1, 1);
    } else if (random.chance(swarm.replyLate)) {
      due = message.sentAt + limit + random.between(1, 30 * kSecond);
    } else if (random.chance(swarm.replySlow)) {
      due = now + random.between(0, limit - kMillisecond);
    }
  }
  // No operation's reply has four integers.
  if (misshaped) reply = ValueList(4, Value(static_cast<std::int32_t>(7)));
  // The record keeps the reply, and replyNow() encodes it from there when it falls due.
  message.reply = *reply;
  message.misshaped = misshaped;
  std::weak_ptr<ModelConnection> weak = weak_from_this();
  world_.scheduler.at(due, queue_, Context{message.context.call, Cause::reply, id},
                      "reply " + message.selector, [weak, id] {
                        if (auto self = weak.lock()) self->replyNow(id);
                      });
}

void ModelConnection::replyNow(std::uint32_t id) {
  HelperMessage& message = helper_.message(id);
  auto waiting = std::find(waiting_.begin(), waiting_.end(), id);
  // The message may have failed between the drawing of the reply and its due time. It has then
  // left the waiting list, and the reply is dropped, so a caller does not get both an error and a
  // reply.
  if (waiting == waiting_.end() || message.state != HelperMessage::State::delivered) return;
  waiting_.erase(waiting);
  message.state = HelperMessage::State::replied;
  message.repliedAt = world_.scheduler.now();
  // The entry leaves the map before its handler runs, so the handler may send again on this
  // connection without disturbing the entry in use.
  auto node = held_.extract(id);
  if (node.empty()) return;
  XpcReplyHandler handler = std::move(node.mapped().reply);
  if (handler) std::move(handler).run(MessageCodec::encode(Value(message.reply)));
  world_.observer.helperReplied(message);
}

// Ends a message with an error. The state changes and the observer is told at once, whereas the
// error handler runs later as a task carrying the original call. The caller must already have
// taken the id off the waiting list or the outbox.
void ModelConnection::fail(std::uint32_t id, XpcErrorKind kind) {
  HelperMessage& message = helper_.message(id);
  message.state = HelperMessage::State::failed;
  auto node = held_.extract(id);
  std::shared_ptr<const XpcErrorHandler> error;
  if (!node.empty()) error = std::move(node.mapped().error);
  // The reply handler goes now; the error handler runs on the queue.
  node = {};
  world_.observer.helperFailed(message);
  if (!error || !*error) return;
  std::string description =
      "The connection to the service " + service_ + " was " + std::string(errorName(kind)) + ".";
  world_.scheduler.post(queue_, Context{message.context.call, Cause::failure, id},
                        std::string("error handler (") + errorName(kind) + ") " + message.selector,
                        [error, kind, description] {
                          (*error)(XpcError{kind, description});
                        });
}

// Only delivered messages without a reply fail. The connection returns to idle and stays usable:
// the next pump looks for a daemon again, and messages still in the outbox go to that one.
void ModelConnection::interrupt() {
  if (state_ != State::connected) return;
  world_.trace.line(world_.scheduler.now(), "xpc" + std::to_string(id_) + ": interrupted");
  state_ = State::idle;
  daemon_ = 0;
  std::vector<std::uint32_t> waiting = std::move(waiting_);
  waiting_.clear();
  for (std::uint32_t id : waiting) fail(id, XpcErrorKind::interrupted);
  if (onInterrupted_) {
    // The handler is copied, not moved, because a connection can be interrupted more than once.
    world_.scheduler.post(queue_, Context{0, Cause::connection, 0}, "interruption handler",
                          [handler = onInterrupted_] { handler(); });
  }
  if (!outbox_.empty()) schedulePump();
}

// Final, unlike an interruption: undelivered messages fail too, after the delivered ones, and
// later sends fail at once.
void ModelConnection::invalidate() {
  if (state_ == State::invalidated) return;
  world_.trace.line(world_.scheduler.now(), "xpc" + std::to_string(id_) + ": invalidated");
  state_ = State::invalidated;
  daemon_ = 0;
  std::vector<std::uint32_t> pending = std::move(waiting_);
  waiting_.clear();
  pending.insert(pending.end(), outbox_.begin(), outbox_.end());
  outbox_.clear();
  for (std::uint32_t id : pending) fail(id, XpcErrorKind::invalidated);
  if (onInvalidated_) {
    // Moved out, since invalidation happens once per connection.
    world_.scheduler.post(
        queue_, Context{0, Cause::connection, 0}, "invalidation handler",
        [handler = std::move(onInvalidated_)]() mutable { std::move(handler).run(); });
  }
  onInterrupted_ = nullptr;
}

// Releases the handlers without running them. A handler may own a proxy, which owns this
// connection; clearing them breaks such a cycle and leaves the destructor nothing to report.
void ModelConnection::dropHandlers() {
  onInvalidated_ = nullptr;
  onInterrupted_ = nullptr;
  held_.clear();
  outbox_.clear();
  waiting_.clear();
}

// ---- The helper's side of the machine ----

std::shared_ptr<XpcConnection> HelperModel::connectToMachService(const std::string& machServiceName,
                                                                 std::uint64_t) {
  auto connection = std::make_shared<ModelConnection>(
      world_, *this, static_cast<std::uint32_t>(connections_.size() + 1), machServiceName);
  // Entries are not removed when a connection dies, so the list's size gives each new connection
  // an unused id, starting at 1.
  connections_.push_back(connection);
  return connection;
}

// Returns strong pointers, so that no connection is destroyed while a caller walks the list and
// sets off handlers or releases them.
std::vector<std::shared_ptr<ModelConnection>> HelperModel::liveConnections() {
  std::vector<std::shared_ptr<ModelConnection>> live;
  for (auto& weak : connections_) {
    if (auto connection = weak.lock()) live.push_back(std::move(connection));
  }
  return live;
}

// A daemon already running keeps the build it was launched with; the installed build counts from
// the next launch.
void HelperModel::install() {
  jobDescription = true;
  helperFile = true;
  installedBuild = ModelBundle::kHelperBuild;
}

std::optional<std::uint32_t> HelperModel::reach() {
  if (daemon) return daemon->id;
  if (!installed()) return std::nullopt;
  if (world_.faulty && world_.random.chance(world_.swarm.launchFails)) {
    world_.trace.line(world_.scheduler.now(), "helper: launch failed");
    return std::nullopt;
  }
  daemon = Daemon{};
  // Each launch gets a new id, so a connection to an ended daemon is not taken for one to its
  // successor.
  daemon->id = ++daemons_;
  daemon->build = installedBuild;
  world_.trace.line(world_.scheduler.now(),
                    "helper: daemon " + std::to_string(daemon->id) + " launched");
  return daemon->id;
}

void HelperModel::end() {
  if (!daemon) return;
  std::uint32_t ended = daemon->id;
  world_.trace.line(world_.scheduler.now(), "helper: daemon " + std::to_string(ended) + " ended");
  // The daemon is gone before its connections are interrupted, so their next attempt launches a
  // new one. Connections that are idle or tied to another id are left alone.
  daemon.reset();
  for (auto& connection : liveConnections()) {
    if (connection->daemon() == ended) connection->interrupt();
  }
}

void HelperModel::remove() {
  if (!helperFile && !jobDescription) return;
  world_.trace.line(world_.scheduler.now(), "helper: removed");
  // The files go before the daemon ends: an interrupted connection with messages left then finds
  // nothing to launch and is invalidated.
  helperFile = false;
  jobDescription = false;
  installedBuild.reset();
  end();
}

// Breaks one connection while the daemon runs on. Nothing is drawn when no connection is open.
void HelperModel::interruptOne() {
  std::vector<std::shared_ptr<ModelConnection>> connected;
  for (auto& connection : liveConnections()) {
    if (connection->state() == ModelConnection::State::connected) connected.push_back(connection);
  }
  if (connected.empty()) return;
  connected[world_.random.below(connected.size())]->interrupt();
}

void HelperModel::invalidateOne() {
  std::vector<std::shared_ptr<ModelConnection>> usable;
  for (auto& connection : liveConnections()) {
    if (connection->state() != ModelConnection::State::invalidated) usable.push_back(connection);
  }
  if (usable.empty()) return;
  usable[world_.random.below(usable.size())]->invalidate();
}

void HelperModel::dropEverything() {
  // The list made by liveConnections() holds each connection until the loop is over, even if
  // clearing its handlers releases the last proxy.
  for (auto& connection : liveConnections()) connection->dropHandlers();
}

std::uint32_t HelperModel::addMessage(HelperMessage message) {
  message.id = static_cast<std::uint32_t>(messages_.size() + 1);
  // Each record has its own allocation, so the references that deliver() and replyNow() hold stay
  // valid while the vector grows. Ids start at 1, which leaves 0 for "no message".
  messages_.push_back(std::make_unique<HelperMessage>(std::move(message)));
  return messages_.back()->id;
}

// Records the message and decides the reply. No value means that no reply ever comes, while an
// empty list is a reply without values.
std::optional<ValueList> HelperModel::receive(HelperMessage& message) {
  if (!daemon) return std::nullopt;
  Daemon& d = *daemon;
  d.received.push_back(message.selector);
  d.last[message.selector] = message.arguments;
  const std::string& s = message.selector;
  const Swarm& swarm = world_.swarm;
  Random& random = world_.random;
  bool faulty = world_.faulty;
  if (s == "exitHelper") {
    // It ends once what it was doing is done: soon, on the platform's own queue.
    std::uint32_t id = d.id;
    world_.scheduler.at(world_.scheduler.now() + random.between(0, 50 * kMillisecond),
                        world_.systemQueue, Context{}, "helper exits", [this, id] {
                          // By then the daemon may have ended and another been launched; the id
                          // check spares the new one. Until the exit runs, the old daemon goes on
                          // receiving messages.
                          if (daemon && daemon->id == id) end();
                        });
    return std::nullopt;
  }
  if (s == "getVersionWithCompletion:") {
    // The build is a null value when the daemon was launched without one.
    return ValueList{Value(ModelBundle::kHelperVersion), d.build ? Value(*d.build) : Value()};
  }
  if (s == "access:completion:") {
    if (faulty && random.chance(swarm.libraryRefused)) {
      // A refusal carries false, a code and a name; success carries true and two nulls in the same
      // places.
      return ValueList{Value(false), Value(kLibraryRefusedCode), Value(kLibraryRefusedName)};
    }
    return ValueList{Value(true), Value(), Value()};
  }
  if (s == "getTunnelVersion:completion:") return ValueList{Value(ModelCoreLibrary::kVersion)};
  // Switching on or off only sets the flag, then falls through to the empty reply at the end.
  if (s == "iosOn:tlsMode:dnsMode:useProxy:completion:") d.tunnelOn = true;
  if (s == "iosOff:completion:") d.tunnelOn = false;
  if (s == "inAppUpdateWithPath:processID:reply:") {
    if (faulty && random.chance(swarm.installerHangs)) return std::nullopt;
    if (faulty && random.chance(swarm.installerFails)) {
      return ValueList{Value(kInstallerFailure)};
    }
    // A single null means the installer succeeded; a failure puts its description in the same
    // place.
    return ValueList{Value()};
  }
  return ValueList{};
}

}  // namespace tvx::simulation
