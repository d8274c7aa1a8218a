#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "channel/method_contract.h"
#include "ui_console/tunnel_mode.h"

namespace tvx::ui {

// What the console knows of the tunnel from the answers it has seen: the mode, whether the
// tunnel is connected (packet-tunnel mode: the status method; helper mode, which has no status:
// how this console's last switch on or off was answered, the console's own record), the server
// last set, and since when. Each note returns the line to print when the tunnel's state changed.
// Methods are named by their contracts (vpn_channel_contract.h). Thread-safe.
class TunnelRecord {
 public:
  using Time = std::chrono::system_clock::time_point;

  void setMode(TunnelMode mode, const std::string& how);
  TunnelMode mode() const;

  // The status method answered `connected`; `byTimeLimit`: the answer came at the app's time
  // limit (a false that says nothing).
  std::optional<std::string> statusAnswered(bool connected, bool byTimeLimit, Time at);
  // The status method answered not implemented: helper mode.
  void statusNotImplemented();

  // How a call that switches the tunnel (`on`: on, else off) ended.
  enum class Answer {
    beforeLimit,  // the callee answered
    byTimeLimit,  // the app's time limit answered: the callee did not
    error,        // the helper was not reached
    interrupted,  // the person stopped waiting: the call may still be under way
  };
  std::optional<std::string> switchAnswered(bool on, Answer answer, Time at);
  // Packet-tunnel mode: a switch on answered before the methods a start needs had been given
  // (`missing`, by this console): the app started nothing.
  std::optional<std::string> startedNothing(const std::vector<std::string>& missing, Time at);

  // A setting method answered without error (before its limit or not); `server`: the pairs of
  // the method that sets the server, empty for the others.
  void settingAnswered(const MethodContract& method, const std::string& server, Time at);
  // Of the methods a start needs, those this console has not had answered.
  std::vector<std::string> settingsNotGiven() const;

  // The lines of the "status" command.
  std::vector<std::string> describe() const;

  // "12:00:03"
  static std::string clockText(Time at);

 private:
  enum class State { unknown, connected, disconnected, switchedOn, switchedOff, notStarted };
  std::optional<std::string> change(State state, const std::string& how, Time at);

  mutable std::mutex mutex_;
  TunnelMode mode_ = TunnelMode::unknown;
  std::string modeHow_;
  State state_ = State::unknown;
  std::string stateHow_;
  std::optional<Time> since_;
  std::string server_;
  std::optional<Time> serverAt_;
  std::string serverMethod_;
  std::vector<const MethodContract*> given_;
};

}  // namespace tvx::ui
