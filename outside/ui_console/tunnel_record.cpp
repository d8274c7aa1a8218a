/*
 * Turns the answers of channel calls into one remembered tunnel state, and into a line to print
 * when that state changes. The notes take the mutex, decide from the mode and the kind of answer
 * whether it says anything, and hand the state to change(), which stores it and builds the line.
 * Once the mode is packet-tunnel, answers to switches are passed over and the status method's
 * answers count instead. describe() and settingsNotGiven() read the same fields back under the
 * same mutex.
 */
#include "ui_console/tunnel_record.h"

#include <algorithm>

#include "channel/vpn_channel_contract.h"
#include "ui_console/channel_methods.h"
#include "ui_console/local_time.h"

namespace tvx::ui {

namespace {

// Indexed by the value of State, so the texts must stand in the order of its enumerators:
// switchedOn is 3 and gives "switched on". An enumerator added without its text would read the
// wrong entry or one past the end.
const char* stateText(int state) {
  static const char* const texts[] = {"state unknown", "connected",    "disconnected",
                                      "switched on",   "switched off", "not started"};
  return texts[state];
}

std::string quoted(std::string_view method) {
  std::string text = "\"";
  text += method;
  return text + "\"";
}

}  // namespace

std::string TunnelRecord::clockText(Time at) {
  return localTime(at, "%H:%M:%S");
}

// Replaces a mode inferred from answers too, and leaves the tunnel's state and its time as they
// are.
void TunnelRecord::setMode(TunnelMode mode, const std::string& how) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
  modeHow_ = how;
}

TunnelMode TunnelRecord::mode() const {
  std::lock_guard lock(mutex_);
  return mode_;
}

std::optional<std::string> TunnelRecord::change(State state, const std::string& how, Time at) {
  // Called with the lock held.
  stateHow_ = how;
  // The reason is already renewed here, but since_ keeps the first time: connected at 12:00:03 and
  // again at 12:00:09 prints one line, and describe() shows "since 12:00:03" with the later answer
  // as its reason. Without the test of since_, a first change to unknown, the initial state, would
  // go unrecorded.
  if (state == state_ && since_) return std::nullopt;
  state_ = state;
  since_ = at;
  return clockText(at) + " tunnel " + stateText(static_cast<int>(state)) + " (" + how + ")";
}

std::optional<std::string> TunnelRecord::statusAnswered(bool connected, bool byTimeLimit, Time at) {
  std::lock_guard lock(mutex_);
  // Settled before the time limit is looked at, since even an answer that says nothing of the
  // connection shows that the method exists.
  if (mode_ == TunnelMode::unknown) {
    mode_ = TunnelMode::packetTunnel;
    modeHow_ = std::string(vpn_channel::kGetStatus.name) + " answers";
  }
  if (byTimeLimit) return std::nullopt;
  // A start that started nothing is not connected either: that says more than "disconnected".
  if (!connected && state_ == State::notStarted) return std::nullopt;
  // State::notStarted gives way here only to connected.
  return change(connected ? State::connected : State::disconnected,
                std::string(vpn_channel::kGetStatus.name) + " at " + clockText(at), at);
}

void TunnelRecord::statusNotImplemented() {
  std::lock_guard lock(mutex_);
  // Fills in an unknown mode only, so one set before is not overturned.
  if (mode_ != TunnelMode::unknown) return;
  mode_ = TunnelMode::helper;
  modeHow_ = std::string(vpn_channel::kGetStatus.name) + " answers not implemented";
}

std::optional<std::string> TunnelRecord::switchAnswered(bool on, Answer answer, Time at) {
  std::lock_guard lock(mutex_);
  if (mode_ == TunnelMode::packetTunnel) return std::nullopt;  // the status method tells
  const std::string name = quoted(on ? vpn_channel::kOn.name : vpn_channel::kOff.name);
  switch (answer) {
    case Answer::beforeLimit:
      return change(
          on ? State::switchedOn : State::switchedOff,
          name + " answered by the helper at " + clockText(at) + "; this console's record", at);
    case Answer::byTimeLimit:
      // The earlier state is given up, because the call may or may not have taken effect. As
      // since_ is then set, describe() says "state unknown since" and not "not known yet".
      return change(
          State::unknown,
          name + " answered by the time limit at " + clockText(at) + "; the helper did not reply",
          at);
    case Answer::interrupted:
      return change(State::unknown,
                    name + " interrupted at " + clockText(at) +
                        "; the console stopped waiting, the call may still be under way",
                    at);
    case Answer::error:
      // A switch on that failed leaves the tunnel as it was; a switch off, unknown.
      if (on) return std::nullopt;
      return change(State::unknown,
                    name + " failed at " + clockText(at) + "; the helper was not reached", at);
  }
  return std::nullopt;
}

std::optional<std::string> TunnelRecord::startedNothing(const std::vector<std::string>& missing,
                                                        Time at) {
  std::string names;
  for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
  std::lock_guard lock(mutex_);
  return change(State::notStarted,
                quoted(vpn_channel::kOn.name) + " answered ok at " + clockText(at) + " without " +
                    names + " from this console",
                at);
}

void TunnelRecord::settingAnswered(const MethodContract& method, const std::string& server,
                                   Time at) {
  std::lock_guard lock(mutex_);
  // Contracts are compared by address, here and in settingsNotGiven(), so a copy of a contract
  // would count as another method. A repeated answer adds nothing.
  if (std::find(given_.begin(), given_.end(), &method) == given_.end()) given_.push_back(&method);
  // An empty text keeps the server recorded last, so that other settings do not erase it.
  if (!server.empty()) {
    server_ = server;
    serverAt_ = at;
    serverMethod_ = method.name;
  }
}

std::vector<std::string> TunnelRecord::settingsNotGiven() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> missing;
  for (const MethodContract* method : methodsNeededToStart()) {
    if (std::find(given_.begin(), given_.end(), method) == given_.end()) {
      missing.push_back(std::string(method->name));
    }
  }
  return missing;
}

std::vector<std::string> TunnelRecord::describe() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> lines;
  lines.push_back(std::string("mode: ") + modeName(mode_) +
                  (modeHow_.empty() ? "" : " (" + modeHow_ + ")"));
  // Tests since_ and not state_, which is unknown both at the start and after a switch with an
  // unclear end.
  if (since_) {
    lines.push_back(std::string("tunnel: ") + stateText(static_cast<int>(state_)) + " since " +
                    clockText(*since_) + " (" + stateHow_ + ")");
  } else if (mode_ == TunnelMode::helper) {
    lines.push_back("tunnel: not known (helper mode has no " +
                    std::string(vpn_channel::kGetStatus.name) +
                    "; this console has not switched it)");
  } else {
    lines.push_back("tunnel: not known yet");
  }
  if (serverAt_) {
    lines.push_back("server: " + server_ + " (" + serverMethod_ + " answered at " +
                    clockText(*serverAt_) + ")");
  } else {
    lines.push_back("server: not set by this console");
  }
  return lines;
}

}  // namespace tvx::ui
