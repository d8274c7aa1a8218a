#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "observer.h"
#include "platform/xpc_connection.h"
#include "platform/xpc_connection_factory.h"

namespace tvx::simulation {

class World;
class HelperModel;

// One connection to the helper's service, as the platform has it: its own serial queue, a
// daemon reached on the first message (launched on demand when it is installed), replies after
// the delays the seed picks, interruption when the daemon goes away (messages waiting for a
// reply fail, the handler runs, the next message connects again) and invalidation when the
// service cannot be reached (every message fails from then on).
class ModelConnection : public XpcConnection, public std::enable_shared_from_this<ModelConnection> {
 public:
  enum class State { idle, connected, invalidated };

  ModelConnection(World& world, HelperModel& helper, std::uint32_t id, std::string service);
  ~ModelConnection() override;

  void setRemoteObjectInterface(std::string protocolName) override { interface_ = protocolName; }
  void setInvalidationHandler(OnceCallback<void()> handler) override {
    onInvalidated_ = std::move(handler);
  }
  void setInterruptionHandler(std::function<void()> handler) override {
    onInterrupted_ = std::move(handler);
  }
  void resume() override;
  std::shared_ptr<XpcRemoteObject> remoteObjectProxy(XpcErrorHandler errorHandler) override;

  // From a proxy: one message.
  void send(std::vector<std::uint8_t> body, XpcReplyHandler reply,
            std::shared_ptr<const XpcErrorHandler> error);

  // The model's side.
  std::uint32_t id() const { return id_; }
  int queue() const { return queue_; }
  State state() const { return state_; }
  std::uint32_t daemon() const { return daemon_; }
  const std::string& interface() const { return interface_; }
  // The daemon at the other end went away (or dropped this connection).
  void interrupt();
  // The connection becomes unusable for good.
  void invalidate();
  // Forgets every handler and every reply it holds (the process ends).
  void dropHandlers();

 private:
  struct Held {
    XpcReplyHandler reply;
    std::shared_ptr<const XpcErrorHandler> error;
  };

  void schedulePump();
  void pump();
  void deliver(std::uint32_t message);
  void fail(std::uint32_t message, XpcErrorKind kind);
  void replyNow(std::uint32_t message);

  World& world_;
  HelperModel& helper_;
  const std::uint32_t id_;
  const std::string service_;
  const int queue_;
  std::string interface_;
  OnceCallback<void()> onInvalidated_;
  std::function<void()> onInterrupted_;
  bool resumed_ = false;
  bool pumpPending_ = false;
  State state_ = State::idle;
  std::uint32_t daemon_ = 0;
  std::deque<std::uint32_t> outbox_;    // sent, not yet with the daemon
  std::vector<std::uint32_t> waiting_;  // with the daemon, reply not yet given
  std::map<std::uint32_t, Held> held_;
};

// The helper's side of the machine: the installed helper (its file, its job description, its
// build), the running daemon and what it was told, and the connections to it.
class HelperModel : public XpcConnectionFactory {
 public:
  static constexpr const char* kServiceName = "com.tarvenix.mac.helper";
  static constexpr const char* kLibraryRefusedCode = "dylib_entry_missing";
  static constexpr const char* kLibraryRefusedName = "TunnelVersion";
  static constexpr const char* kInstallerFailure = "The installer ended with status 1 (model).";

  // The running daemon and what it was told, by operation (the last arguments of each).
  struct Daemon {
    std::uint32_t id = 0;
    std::optional<std::string> build;
    bool tunnelOn = false;
    std::map<std::string, ValueList> last;
    std::vector<std::string> received;  // every operation, in arrival order
  };

  explicit HelperModel(World& world) : world_(world) {}

  std::shared_ptr<XpcConnection> connectToMachService(const std::string& machServiceName,
                                                      std::uint64_t options) override;

  // The machine.
  bool helperFile = false;
  bool jobDescription = false;
  std::optional<std::string> installedBuild;
  std::optional<Daemon> daemon;

  bool installed() const { return helperFile && jobDescription; }
  // Blessing: the job description, then the file, with the bundle's build. A daemon that runs
  // goes on running.
  void install();
  // A daemon for a connection that reaches the service: the one that runs, or a new one from
  // the installed file; none when it cannot be launched.
  std::optional<std::uint32_t> reach();
  // The daemon ends: every connection to it is interrupted.
  void end();
  // The helper is removed (its file and its job): its daemon ends.
  void remove();
  // Faults on one connection, chosen by the generator.
  void interruptOne();
  void invalidateOne();
  // The process ends: every connection forgets its handlers and held replies.
  void dropEverything();

  // Every message sent, by id (id 1 at [0]).
  HelperMessage& message(std::uint32_t id) { return *messages_[id - 1]; }
  std::uint32_t addMessage(HelperMessage message);
  // The daemon receives a message: what it does, and the values of its reply (none: no reply).
  std::optional<ValueList> receive(HelperMessage& message);

 private:
  friend class ModelConnection;
  std::vector<std::shared_ptr<ModelConnection>> liveConnections();

  World& world_;
  std::vector<std::unique_ptr<HelperMessage>> messages_;
  std::vector<std::weak_ptr<ModelConnection>> connections_;
  std::uint32_t daemons_ = 0;
};

}  // namespace tvx::simulation
