#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ui_console/tunnel_mode.h"

namespace tvx::ui {

// What the console knows of the tunnel from the answers it has seen: the mode, whether the
// tunnel is connected (packet-tunnel mode: "get_status"; helper mode, which has no status: the
// last "on" or "off" and how it was answered, the console's own record), the server last set,
// and since when. Each note returns the line to print when the tunnel's state changed.
// Thread-safe.
class TunnelRecord {
 public:
  using Time = std::chrono::system_clock::time_point;

  void setMode(TunnelMode mode, const std::string& how);
  TunnelMode mode() const;

  // "get_status" answered `connected`; `byTimeLimit`: the answer came at the app's time limit
  // (a false that says nothing).
  std::optional<std::string> statusAnswered(bool connected, bool byTimeLimit, Time at);
  // "get_status" answered not implemented: helper mode.
  void statusNotImplemented();

  // How a call of "on" or "off" ended.
  enum class Answer { beforeLimit, byTimeLimit, error };
  std::optional<std::string> switchAnswered(bool on, Answer answer, Time at);

  // A setting call answered without error (before its limit or not): set_hive with its server,
  // set_token, set_force_routing.
  void settingAnswered(const std::string& method, const std::string& server, Time at);
  // Of set_token, set_hive and set_force_routing, those this console has not had answered.
  std::vector<std::string> settingsNotGiven() const;

  // The lines of the "status" command.
  std::vector<std::string> describe() const;

  // "12:00:03"
  static std::string clockText(Time at);

 private:
  enum class State { unknown, connected, disconnected, on, off };
  std::optional<std::string> change(State state, const std::string& how, Time at);

  mutable std::mutex mutex_;
  TunnelMode mode_ = TunnelMode::unknown;
  std::string modeHow_;
  State state_ = State::unknown;
  std::string stateHow_;
  std::optional<Time> since_;
  std::string server_;
  std::optional<Time> serverAt_;
  std::vector<std::string> given_;
};

}  // namespace tvx::ui
