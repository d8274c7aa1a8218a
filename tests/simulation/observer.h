#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "channel/method_codec.h"
#include "channel/value.h"
#include "platform/vpn_status.h"
#include "scheduler.h"

namespace tvx::simulation {

// One message the host sent to the helper, as the platform model saw it.
struct HelperMessage {
  enum class State { queued, delivered, replied, failed };

  std::uint32_t id = 0;
  std::uint32_t connection = 0;
  std::string selector;  // empty when the body did not decode as [selector, arguments...]
  ValueList arguments;   // after the selector
  bool expectsReply = false;
  Context context;         // of the task that sent it
  std::uint64_t task = 0;  // the sending task
  int queue = -1;          // the sending task's queue
  Nanos sentAt = 0;
  State state = State::queued;
  std::uint32_t instance = 0;  // the daemon that received it
  ValueList reply;             // what the daemon answered, once replied
  bool misshaped = false;      // the reply is not of the operation's shape
  Nanos repliedAt = -1;
};

// What crosses the ports, as the platform model and the UI side see it; the oracle implements
// this and checks its rules as each thing happens. Nothing here calls into the host.
class Observer {
 public:
  virtual ~Observer() = default;

  // The UI layer: a call is made (before the host sees it), its dispatch task has ended, an
  // answer arrives, the answer's handle was dropped unanswered, the host answered twice.
  virtual void callMade(std::uint32_t call, const std::string& channel, const MethodCall& m) = 0;
  virtual void callDispatched(std::uint32_t call) = 0;
  virtual void answered(std::uint32_t call, const MethodReply& reply) = 0;
  virtual void answerDropped(std::uint32_t call) = 0;
  virtual void secondAnswer(std::string_view kind) = 0;

  // The helper: a message sent, replied or failed; a daemon started.
  virtual void helperSent(const HelperMessage& message) = 0;
  virtual void helperReplied(const HelperMessage& message) = 0;
  virtual void helperFailed(const HelperMessage& message) = 0;
  // The administrator's prompt of an installation opens and closes.
  virtual void promptOpens() = 0;
  virtual void promptCloses() = 0;
  // How an installation through the administrator went.
  enum class Installation { installed, emptyReferenceRefused, promptRefused, blessFailed };
  virtual void installation(Installation outcome) = 0;
  // The host read its dynamic loader's pending error (and got `pending`).
  virtual void loaderRead(std::optional<std::string> pending) = 0;

  // The network extension.
  virtual void configurationsLoaded() = 0;
  virtual void tunnelStarted(const std::map<std::string, std::string>& options,
                             VPNStatus statusBefore) = 0;
  virtual void tunnelStopped() = 0;
  virtual void providerMessage(const std::string& text, bool delivered) = 0;
  // The saved configurations changed: a save, or (when `removedByOtherApp`) a removal.
  virtual void configurationsChanged(bool removedByOtherApp) = 0;

  // Lines the host wrote: standard output and the system log.
  virtual void consoleLine(const std::string& line) = 0;
  virtual void systemLogEntry(const std::string& entry) = 0;

  // The termination wait: begins, ends (signalled or not).
  virtual void waitBegins() = 0;
  virtual void waitEnds(bool signalled) = 0;

  // The deep-link plugin was handed a link.
  virtual void linkHandedOver(const std::string& link) = 0;
};

}  // namespace tvx::simulation
