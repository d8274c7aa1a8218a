#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "observer.h"
#include "scheduler.h"

namespace tvx::simulation {

class World;

// The rules a run is held to, written from the product's tables of methods, limits and answers
// and kept apart from the host's code: it reads what crossed the ports (through Observer) and a
// model of the settings the UI layer has given, never the host's own state. The first broken
// rule is kept, with the step and the time.
class Oracle : public Observer {
 public:
  struct Violation {
    std::uint64_t step = 0;
    Nanos time = 0;
    std::string invariant;
    std::string detail;
  };

  // The settings of the bridge, by field.
  enum Field {
    tlsMode,
    dnsMode,
    ip,
    port,
    hive,
    dnsProtocol,
    uploadSpeedLimit,
    downloadSpeedLimit,
    ipv6Enable,
    app,
    uid,
    token,
    device,
    version,
    state,
    rules,
    deviceApp,
    deviceName,
    deviceBrand,
    deviceModel,
    deviceOsVersion,
    property,
    kFieldCount
  };
  using Fields = std::array<std::optional<std::string>, kFieldCount>;

  explicit Oracle(bool packetTunnel) : packetTunnel_(packetTunnel) {}

  void attach(World& world) { world_ = &world; }
  const std::optional<Violation>& violation() const { return violation_; }

  // After launch: the nineteen plugins in their order, then both channels.
  void checkLaunched(const std::vector<std::string>& plugins, bool vpnChannel, bool updateChannel);

  // Phases of the run.
  void livenessBegins() { liveness_ = true; }
  void livenessEnds() { liveness_ = false; }
  // A liveness call whose answer the run knows: get_status must answer `connected`.
  void expectStatus(std::uint32_t call, bool connected) { expectedStatus_[call] = connected; }
  void quitBegins();
  void quitEnds();
  // The end of the liveness phase: what the helper or the tunnel holds must be what the user
  // last gave.
  void checkSettled();
  // After the drain: every call answered, nothing left on any queue.
  void checkDrained();
  // After the host has gone: every platform object it held is released.
  void checkReleased();

  // After every task.
  void afterTask(std::uint64_t task);

  // Observer.
  void callMade(std::uint32_t call, const std::string& channel, const MethodCall& m) override;
  void callDispatched(std::uint32_t call) override;
  void answered(std::uint32_t call, const MethodReply& reply) override;
  void answerDropped(std::uint32_t call) override;
  void secondAnswer(std::string_view kind) override;
  void helperSent(const HelperMessage& message) override;
  void helperReplied(const HelperMessage& message) override;
  void helperFailed(const HelperMessage&) override {}
  void installation(Installation outcome) override;
  void promptOpens() override;
  void promptCloses() override { --promptsOpen_; }
  void loaderRead(std::optional<std::string> pending) override;
  void configurationsLoaded() override;
  void tunnelStarted(const std::map<std::string, std::string>& options,
                     VPNStatus statusBefore) override;
  void tunnelStopped() override {}
  void providerMessage(const std::string& text, bool delivered) override;
  void configurationsChanged(bool removedByOtherApp) override;
  void consoleLine(const std::string& line) override;
  void systemLogEntry(const std::string& entry) override;
  void waitBegins() override;
  void waitEnds(bool signalled) override;
  void linkHandedOver(const std::string& link) override;

  // Window events, checked as they happen.
  void reopened(bool hadVisible, bool answer, bool allVisibleAfter, int activations,
                std::size_t windows);
  void windowsClosed(bool answer);
  void linkOpened(const std::optional<std::string>& link, bool answer, std::size_t handedBefore);
  std::size_t linksHanded() const { return linksHanded_.size(); }

  // The secrets of the workload: no line the host writes may hold one.
  void secretGiven(const std::string& value);

  std::uint64_t callsMade() const { return calls_.size(); }

  // What a run exercised, for the summary.
  struct Counts {
    std::uint64_t atOnce = 0;       // answered inside their dispatch
    std::uint64_t byCallee = 0;     // answered by the helper's reply or the manager's completion
    std::uint64_t byTimeLimit = 0;  // answered at their limit
    std::uint64_t restores = 0;     // restores of the helper checked item by item
    std::uint64_t starts = 0;       // tunnel starts checked
    std::uint64_t quitOffs = 0;     // quits that sent off
    std::uint64_t installationWaits = 0;  // installations that waited for another
  };
  const Counts& counts() const { return counts_; }

 private:
  struct Call {
    std::uint32_t id = 0;
    bool update = false;
    std::string method;
    Nanos madeAt = 0;
    Nanos calledAt = 0;  // when the callee was called: the end of the dispatch (a prompt in it
                         // holds the main thread); the limit counts from here
    std::uint64_t dispatchTask = 0;
    bool liveness = false;
    // What the answer may be.
    bool atOnce = false;               // answered inside its own dispatch
    std::optional<MethodReply> exact;  // the one answer allowed at once (none: any boolean)
    bool sendsNothing = false;         // no callee may be reached
    Nanos limit = 0;
    MethodReply timeLimitAnswer;
    std::string connectErrorCode;  // may fail at once when an installation fails
    std::string primary;           // the helper operation whose reply answers
    std::vector<Value> primaryArguments;
    std::uint32_t primaryMessage = 0;
    std::uint64_t offsAtDispatch = 0;
    std::optional<std::string> installFailure;  // during the dispatch
    bool reached = false;
    // What happened.
    int answers = 0;
    std::optional<MethodReply> answer;
    Nanos answeredAt = 0;
  };

  void fail(const std::string& invariant, const std::string& detail);
  Call* find(std::uint32_t id);
  std::string describe(const Call& call) const;
  // The expectations of a call on each channel, from the settings as the call leaves them.
  void expectVpn(Call& call, const std::optional<Value>& arguments);
  void expectUpdate(Call& call, const std::optional<Value>& arguments);
  // A helper-mode call that waits for the helper's reply to `primary`.
  void waitsForHelper(Call& call, std::string primary, std::vector<Value> arguments,
                      MethodReply timeLimitAnswer = MethodReply{SuccessReply{}}, Nanos limit = 0);
  // The answer the reply of a call's helper message gives.
  std::optional<MethodReply> replyAnswer(const Call& call, const HelperMessage& message);
  // A batch of messages that one task sent outside a call's dispatch.
  void closeBatch();
  std::vector<std::pair<std::string, ValueList>> expectedRestore() const;
  bool holdsSecret(const std::string& line) const;
  std::string dylib() const;
  std::string text(Field f, const char* fallback = "") const {
    return fields_[f].value_or(std::string(fallback));
  }

  World* world_ = nullptr;
  const bool packetTunnel_;
  bool liveness_ = false;
  bool quitting_ = false;
  bool ended_ = false;
  std::optional<Violation> violation_;
  std::map<std::uint32_t, Call> calls_;
  std::multimap<Nanos, std::uint32_t> deadlines_;  // of the calls not yet answered
  std::map<std::uint32_t, bool> expectedStatus_;

  // The UI layer's settings as the bridge keeps them, and the tunnel manager's (packet-tunnel
  // mode: only what passed a setting call's own check reaches it).
  Fields fields_;
  bool useProxy_ = false;
  Fields manager_;
  std::map<std::string, std::string> coreDevice_;  // the core library's last init

  void takeInstallationFailure(std::uint64_t task, const std::optional<std::string>& failure);

  // The user's last word: whether the tunnel should be on, and how many offs there have been.
  bool lastWordOn_ = false;
  bool vpnOn_ = false;  // what a restore of the helper switches on
  std::uint64_t offs_ = 0;

  // Messages sent by the task that is running, when it is not a call's dispatch.
  std::uint64_t batchTask_ = 0;
  Cause batchCause_ = Cause::model;
  std::vector<const HelperMessage*> batch_;

  // Installations one at a time: each installation's failure by its number (from 1), and the
  // number of the one that a waiting task will take the outcome of, by task.
  std::uint64_t installations_ = 0;
  std::map<std::uint64_t, std::optional<std::string>> installationFailures_;
  std::map<std::uint64_t, std::uint64_t> waitingForInstallation_;
  int promptsOpen_ = 0;
  std::map<std::uint64_t, std::optional<std::string>> loaderReads_;  // by task
  std::set<std::string> providerTexts_;  // the command messages a setting call may send
  std::set<std::string> secrets_;
  std::optional<std::string> expectedPrintLine_;
  std::uint64_t printTask_ = 0;
  std::vector<std::string> linksHanded_;

  // Termination.
  bool installedAtQuit_ = false;
  bool offSentAtQuit_ = false;
  bool installedDuringQuit_ = false;
  Nanos waitBegan_ = -1;
  Nanos waited_ = -1;
  std::uint64_t quitTask_ = 0;

  bool hadOurs_ = false;  // a configuration of ours has been saved
  Counts counts_;
};

}  // namespace tvx::simulation
