#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "channel/method_codec.h"
#include "ui_console/app_link.h"
#include "ui_console/command.h"
#include "ui_console/known_secrets.h"
#include "ui_console/tunnel_record.h"

namespace tvx::ui {

// The console UI layer: runs the lines a person types (or a script holds) against the app,
// keeps the history in memory, keeps its own record of the tunnel, watches the status, and
// shows what the app pushes. Never shows a token or uid back: lines are masked wherever they
// are shown. runLine runs on one thread at a time (the console's main thread); interrupt,
// handleIncoming and connectionEnded may come from any thread.
class ConsoleSession {
 public:
  // Writes one line of output; called from several threads, so it must be thread-safe.
  using Output = std::function<void(const std::string& line)>;
  // Asks the person for a secret without showing what is typed; nullopt when they cancel or
  // cannot be asked.
  using AskSecret = std::function<std::optional<std::string>(const std::string& prompt)>;
  // Writes the support archive to `file` (empty: the default place), scrubbing `secrets`;
  // says what it did through the output; false when it could not.
  using WriteReport =
      std::function<bool(const std::string& file, const std::vector<std::string>& secrets)>;
  // Lines about the app as a process (pid, bundle, system root) for "status".
  using AppFacts = std::function<std::vector<std::string>()>;

  struct Settings {
    // How long a call waits for its reply, and a quit for the app to go.
    std::chrono::milliseconds patience{std::chrono::seconds(60)};
    // How often wait-status asks.
    std::chrono::milliseconds pollInterval{std::chrono::milliseconds(200)};
    // Warnings are failures: the call is not sent.
    bool strict = false;
    // The clocks: the one that times answers, and the one whose time is shown.
    std::function<std::chrono::steady_clock::time_point()> now = [] {
      return std::chrono::steady_clock::now();
    };
    std::function<std::chrono::system_clock::time_point()> wallClock = [] {
      return std::chrono::system_clock::now();
    };
  };

  enum class Outcome { ok, failed, exit };

  ConsoleSession(AppLink& link, Output output, Settings settings);
  ~ConsoleSession();

  void setAskSecret(AskSecret ask) { askSecret_ = std::move(ask); }
  // Where the lines of help go, told apart from the rest (the transcript keeps them as help);
  // without one they go to the output.
  void setHelpOutput(Output help) { helpOutput_ = std::move(help); }
  void setWriteReport(WriteReport write) { writeReport_ = std::move(write); }
  void setAppFacts(AppFacts facts) { appFacts_ = std::move(facts); }

  // Runs one line; blank lines and "#" comments do nothing. A call fails when no reply came,
  // when its reply differs from its "=>" expectation, or, without one, when the reply is an
  // error, the not-implemented reply or unreadable; with strict settings, also when it drew a
  // warning (it is then not sent).
  // `mark`: interruptMark() from before the line was read, so that a Ctrl-C between reading
  // it and running it stops its first wait; without one, only a Ctrl-C from now on does.
  Outcome runLine(const std::string& line, std::optional<std::uint64_t> mark = std::nullopt);

  // Stops what runLine is waiting for (a call's reply, sleep, wait-status, a quit) and makes it
  // fail with "interrupted". Any thread; a no-op when nothing waits.
  void interrupt();
  // The number of interrupts so far. Any thread.
  std::uint64_t interruptMark() const { return interrupts_.load(); }

  // Answers a call from the app: a link from the deep-link plugin is shown and answered with
  // success; anything else gets the not-implemented reply. Any thread.
  Bytes handleIncoming(const std::string& channel, const Bytes& message);

  // The app ended the connection: says `why` (how the app ended), unless this console had asked
  // it to quit, and stops what runLine waits for. Any thread, once.
  void connectionEnded(const std::string& why);
  // Whether the app went away without being asked to.
  bool appWentAway() const { return wentAway_.load(); }

  void stopWatch();

  // The lines run so far, with the values of tokens and uids masked: the history keeps no
  // secret, and a line run again asks for them again.
  const std::vector<std::string>& history() const { return history_; }

  // The tokens and uids this session has given: every line it shows has them masked, and so
  // should every line shown or kept on its behalf (the transcript, the line editor's history).
  KnownSecrets& knownSecrets() { return secrets_; }

  TunnelRecord& record() { return record_; }

 private:
  Outcome run(const Command& command);
  Outcome runEvent(const EventCommand& event);
  Outcome runCall(CallCommand command);
  Outcome runWatch(const WatchCommand& watch);
  Outcome runSleep(const SleepCommand& sleep);
  Outcome runReport(const ReportCommand& report);
  Outcome runHistory();
  Outcome waitStatus(const WaitStatusCommand& command);
  Outcome status();
  void startWatch(std::chrono::milliseconds interval);
  void say(const std::string& line) { output_(secrets_.maskValues(line)); }
  // Waits `duration`, or less when interrupted; false when interrupted.
  bool pause(std::chrono::milliseconds duration, std::uint64_t mark);
  bool interruptedSince(std::uint64_t mark) const { return interrupts_.load() != mark; }
  // The secret keys of `call` that are missing or hold the mask (a line from the history).
  std::vector<std::string> secretsToAsk(const CallCommand& call) const;
  // Fills them in by asking; false when cancelled.
  bool askSecrets(CallCommand& call, const std::vector<std::string>& keys);
  // Says what the console knows that the reply to `call` means beyond its text.
  void explain(const CallCommand& call, const MethodReply& reply);
  // Asks get_status; the reply's text (with its timing note), or nullopt when the app gave
  // none. Notes the answer in the record and says a state change.
  struct StatusAnswer {
    std::string text;
    std::optional<bool> connected;
    bool notImplemented = false;
    bool failed = false;  // an error, or a reply that does not decode
  };
  std::optional<StatusAnswer> askStatus(std::chrono::milliseconds patience,
                                        const AppLink::Interrupted& interrupted);
  void noteAnswer(const CallCommand& call, const MethodReply& reply,
                  std::chrono::milliseconds elapsed);
  // A switch of the tunnel that was interrupted: its state is not known any more.
  void noteInterrupted(const CallCommand& call);

  AppLink& link_;
  Output output_;
  Output helpOutput_;
  Settings settings_;
  AskSecret askSecret_;
  WriteReport writeReport_;
  AppFacts appFacts_;
  std::vector<std::string> history_;
  KnownSecrets secrets_;  // token and uid values given, masked everywhere
  TunnelRecord record_;

  std::atomic<std::uint64_t> interrupts_{0};
  std::uint64_t lineMark_ = 0;  // interrupts_ when the running line was read
  std::atomic<bool> quitRequested_{false};
  std::atomic<bool> wentAway_{false};
  std::mutex pauseMutex_;
  std::condition_variable pauseChanged_;

  std::thread watcher_;
  std::mutex watchMutex_;
  std::condition_variable watchChanged_;
  bool watching_ = false;
};

}  // namespace tvx::ui
