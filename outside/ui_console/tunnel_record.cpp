#include "ui_console/tunnel_record.h"

#include <algorithm>

#include "ui_console/local_time.h"

namespace tvx::ui {

namespace {

const char* stateText(int state) {
  static const char* const texts[] = {"state unknown", "connected", "disconnected", "on", "off"};
  return texts[state];
}

}  // namespace

std::string TunnelRecord::clockText(Time at) {
  return localTime(at, "%H:%M:%S");
}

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
  if (state == state_ && since_) return std::nullopt;
  state_ = state;
  since_ = at;
  return clockText(at) + " tunnel " + stateText(static_cast<int>(state)) + " (" + how + ")";
}

std::optional<std::string> TunnelRecord::statusAnswered(bool connected, bool byTimeLimit, Time at) {
  std::lock_guard lock(mutex_);
  if (mode_ == TunnelMode::unknown) {
    mode_ = TunnelMode::packetTunnel;
    modeHow_ = "get_status answers";
  }
  if (byTimeLimit) return std::nullopt;
  return change(connected ? State::connected : State::disconnected,
                "get_status at " + clockText(at), at);
}

void TunnelRecord::statusNotImplemented() {
  std::lock_guard lock(mutex_);
  if (mode_ != TunnelMode::unknown) return;
  mode_ = TunnelMode::helper;
  modeHow_ = "get_status answers not implemented";
}

std::optional<std::string> TunnelRecord::switchAnswered(bool on, Answer answer, Time at) {
  std::lock_guard lock(mutex_);
  if (mode_ == TunnelMode::packetTunnel) return std::nullopt;  // get_status tells
  const char* name = on ? "\"on\"" : "\"off\"";
  switch (answer) {
    case Answer::beforeLimit:
      return change(on ? State::on : State::off,
                    std::string(name) + " answered by the helper at " + clockText(at) +
                        "; this console's record",
                    at);
    case Answer::byTimeLimit:
      return change(State::unknown,
                    std::string(name) + " answered by the time limit at " + clockText(at) +
                        "; the helper did not reply",
                    at);
    case Answer::error:
      // "on" that failed leaves the tunnel as it was; "off" that failed leaves it unknown.
      if (on) return std::nullopt;
      return change(
          State::unknown,
          std::string(name) + " failed at " + clockText(at) + "; the helper was not reached", at);
  }
  return std::nullopt;
}

void TunnelRecord::settingAnswered(const std::string& method, const std::string& server, Time at) {
  std::lock_guard lock(mutex_);
  if (std::find(given_.begin(), given_.end(), method) == given_.end()) given_.push_back(method);
  if (method == "set_hive") {
    server_ = server;
    serverAt_ = at;
  }
}

std::vector<std::string> TunnelRecord::settingsNotGiven() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> missing;
  for (const char* method : {"set_token", "set_hive", "set_force_routing"}) {
    if (std::find(given_.begin(), given_.end(), method) == given_.end()) {
      missing.push_back(method);
    }
  }
  return missing;
}

std::vector<std::string> TunnelRecord::describe() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> lines;
  lines.push_back(std::string("mode: ") + modeName(mode_) +
                  (modeHow_.empty() ? "" : " (" + modeHow_ + ")"));
  if (since_) {
    lines.push_back(std::string("tunnel: ") + stateText(static_cast<int>(state_)) + " since " +
                    clockText(*since_) + " (" + stateHow_ + ")");
  } else if (mode_ == TunnelMode::helper) {
    lines.push_back(
        "tunnel: not known (helper mode has no get_status; this console has not switched it)");
  } else {
    lines.push_back("tunnel: not known yet");
  }
  if (serverAt_) {
    lines.push_back("server: " + server_ + " (set_hive answered at " + clockText(*serverAt_) + ")");
  } else {
    lines.push_back("server: not set by this console");
  }
  return lines;
}

}  // namespace tvx::ui
