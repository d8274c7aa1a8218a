#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_link.h"
#include "command.h"

namespace tvx::ui {

// The console UI layer: runs the lines a person types (or a script holds) against the app,
// keeps the history in memory, watches the tunnel status, and shows what the app pushes.
// Never shows a token or uid back: lines are masked wherever they are shown.
class ConsoleSession {
 public:
  // Writes one line of output; called from several threads, so it must be thread-safe.
  using Output = std::function<void(const std::string& line)>;

  struct Settings {
    // How long a call waits for its reply, and a quit for the app to go.
    std::chrono::milliseconds patience{std::chrono::seconds(60)};
    // How often wait-status asks.
    std::chrono::milliseconds pollInterval{std::chrono::milliseconds(200)};
  };

  enum class Outcome { ok, failed, exit };

  ConsoleSession(AppLink& link, Output output, Settings settings);
  ~ConsoleSession();

  // Runs one line; blank lines and "#" comments do nothing. A call fails when no reply came,
  // when its reply differs from its "=>" expectation, or, without one, when the reply is an
  // error, the not-implemented reply or unreadable.
  Outcome runLine(const std::string& line);

  // Answers a call from the app: a link from the deep-link plugin is shown and answered with
  // success; anything else gets the not-implemented reply. Any thread.
  Bytes handleIncoming(const std::string& channel, const Bytes& message);

  void stopWatch();

  // The lines run so far, as typed (shown only masked).
  const std::vector<std::string>& history() const { return history_; }

 private:
  Outcome run(const Command& command);
  Outcome runCall(const Command& command);
  Outcome waitStatus(const Command& command);
  void startWatch(std::chrono::milliseconds interval);
  void help(const std::string& topic);
  void say(const std::string& line) { output_(line); }
  // The reply of get_status, described, or nullopt when the app gave none.
  std::optional<std::string> askStatus(std::chrono::milliseconds patience);

  AppLink& link_;
  Output output_;
  Settings settings_;
  std::vector<std::string> history_;

  std::thread watcher_;
  std::mutex watchMutex_;
  std::condition_variable watchChanged_;
  bool watching_ = false;
};

}  // namespace tvx::ui
