/*
 * Runs console lines against the app and keeps what the session learns from them. runLine parses a
 * line, resolves a rerun and stores the masked text; run passes the command to its handler, which
 * talks to the app through link_ and reports with say. Answers to status, switching and setting
 * calls go through noteAnswer into record_, which `status` prints and runCall consults before a
 * start. A watch asks for the status on a thread of its own, which has to be joined before another
 * starts or the session is destroyed. Waits started by a line carry the interrupt mark taken when
 * it began.
 */
#include "ui_console/console_session.h"

#include <algorithm>
#include <variant>

#include "channel/frame.h"
#include "channel/update_channel_contract.h"
#include "channel/vpn_channel_contract.h"
#include "ui_console/call_warnings.h"
#include "ui_console/help_text.h"
#include "ui_console/reply_text.h"
#include "ui_console/secret_mask.h"

namespace tvx::ui {

namespace {

using Ms = std::chrono::milliseconds;

std::string trim(const std::string& line) {
  auto begin = line.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  auto end = line.find_last_not_of(" \t\r\n");
  return line.substr(begin, end - begin + 1);
}

std::string describeExpectation(const Expectation& expectation) {
  switch (expectation.kind) {
    case Expectation::Kind::ok:
      return "ok";
    case Expectation::Kind::null:
      return "ok without a value";
    case Expectation::Kind::isTrue:
      return "ok: true";
    case Expectation::Kind::isFalse:
      return "ok: false";
    case Expectation::Kind::text:
      return "ok: \"" + expectation.detail + "\"";
    case Expectation::Kind::error:
      return "error " + expectation.detail;
    case Expectation::Kind::notImplemented:
      return "not implemented";
  }
  return "?";
}

// Compares type as well as value: a reply holding the text "true" does not meet `=> true`, which
// needs a bool. `=> ok` accepts a success with or without a value, and `=> error CODE` looks at
// the code alone, not at the message.
bool meets(const MethodReply& reply, const Expectation& expectation) {
  const auto* success = std::get_if<SuccessReply>(&reply);
  switch (expectation.kind) {
    case Expectation::Kind::ok:
      return success != nullptr;
    case Expectation::Kind::null:
      return success != nullptr && !success->value;
    case Expectation::Kind::isTrue:
    case Expectation::Kind::isFalse:
      return success != nullptr && success->value && success->value->getIf<bool>() != nullptr &&
             *success->value->getIf<bool>() == (expectation.kind == Expectation::Kind::isTrue);
    case Expectation::Kind::text:
      return success != nullptr && success->value &&
             success->value->getIf<std::string>() != nullptr &&
             *success->value->getIf<std::string>() == expectation.detail;
    case Expectation::Kind::error: {
      const auto* error = std::get_if<ChannelError>(&reply);
      return error != nullptr && error->code == expectation.detail;
    }
    case Expectation::Kind::notImplemented:
      return std::holds_alternative<NotImplementedReply>(reply);
  }
  return false;
}

// Success without a value.
bool isAbsent(const MethodReply& reply) {
  const auto* success = std::get_if<SuccessReply>(&reply);
  return success != nullptr && !success->value;
}

// A comma goes before each digit that has a multiple of three digits from itself to the end. For
// 16777216 that is at index 2 (six left) and index 5 (three left), giving 16,777,216.
std::string withCommas(std::size_t number) {
  std::string digits = std::to_string(number);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string listed(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// The method that sets the server: the one with a key that holds an address.
bool setsServer(const MethodContract& method) {
  return std::any_of(method.keys.begin(), method.keys.end(),
                     [](const KeyContract& key) { return key.form == KeyContract::Form::address; });
}

}  // namespace

ConsoleSession::ConsoleSession(AppLink& link, Output output, Settings settings)
    : link_(link), output_(std::move(output)), settings_(std::move(settings)) {}

// The watch thread uses this object's members, so it has to be joined before they are destroyed;
// destroying a joinable std::thread would also end the program.
ConsoleSession::~ConsoleSession() {
  stopWatch();
}

// Counts instead of setting a flag, so nothing has to be reset between lines: a later line simply
// takes a later mark. The count changes under pauseMutex_, so a pause that has just tested its
// condition cannot miss the notification. Waits inside the link sleep elsewhere and need their own
// wake-up.
void ConsoleSession::interrupt() {
  {
    std::lock_guard lock(pauseMutex_);
    ++interrupts_;
  }
  pauseChanged_.notify_all();
  link_.wakeWaiters();
}

// Returns true when the whole duration has passed and false when it was interrupted. The condition
// is tested before the first sleep, so an interrupt that came after the mark but before this call
// ends the pause at once.
bool ConsoleSession::pause(Ms duration, std::uint64_t mark) {
  std::unique_lock lock(pauseMutex_);
  return !pauseChanged_.wait_for(lock, duration, [&] { return interruptedSince(mark); });
}

void ConsoleSession::connectionEnded(const std::string& why) {
  if (quitRequested_.load()) return;  // the quit command says it
  // Set before interrupt() wakes the waits, so that a sleep ended by it finds the flag and does
  // not add "interrupted" to the reason given here.
  wentAway_ = true;
  say(why);
  interrupt();  // nothing the console waits for can come now
}

ConsoleSession::Outcome ConsoleSession::runLine(const std::string& raw,
                                                std::optional<std::uint64_t> mark) {
  // A caller can pass a mark taken earlier, so that an interrupt arriving between that moment and
  // this line still counts against it.
  lineMark_ = mark.value_or(interrupts_.load());
  std::string line = trim(raw);
  if (!isCommandLine(line)) return Outcome::ok;
  auto command = parseCommand(line);
  if (!command.ok()) {
    say("error: " + command.error());
    return Outcome::failed;
  }
  if (const auto* rerun = std::get_if<RerunCommand>(&command.value())) {
    std::size_t number = static_cast<std::size_t>(rerun->number);
    // History numbers start at 1 and parseRerun refuses anything below, so number - 1 below cannot
    // wrap around.
    if (number > history_.size()) {
      say("error: there is no line " + std::to_string(number) + " in the history");
      return Outcome::failed;
    }
    // A copy, because the nested runLine appends to history_, which may move its strings. The
    // rerun keeps the mark of the line that asked for it. Lines of the form !N return before the
    // append, so they do not enter the history themselves.
    std::string again = history_[number - 1];
    say("> " + cutForShowing(again));
    return runLine(again, lineMark_);
  }
  // Kept masked: a token or uid lives no longer than its call.
  history_.push_back(maskSecrets(line));
  // The line is stored before it runs, so `history` lists itself as the last entry. Lines that do
  // not parse are not stored.
  return run(command.value());
}

ConsoleSession::Outcome ConsoleSession::run(const Command& command) {
  return std::visit(
      [this](const auto& c) -> Outcome {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, CallCommand>) {
          return runCall(c);
        } else if constexpr (std::is_same_v<T, EventCommand>) {
          return runEvent(c);
        } else if constexpr (std::is_same_v<T, HelpCommand>) {
          for (const auto& line : helpLines(c.topic)) {
            if (helpOutput_) {
              // helpOutput_ goes around say, so the session's known secret values are masked here.
              helpOutput_(secrets_.maskValues(line));
            } else {
              say(line);
            }
          }
          return Outcome::ok;
        } else if constexpr (std::is_same_v<T, HistoryCommand>) {
          return runHistory();
        } else if constexpr (std::is_same_v<T, RerunCommand>) {
          return Outcome::failed;  // resolved in runLine
        } else if constexpr (std::is_same_v<T, WatchCommand>) {
          return runWatch(c);
        } else if constexpr (std::is_same_v<T, WaitStatusCommand>) {
          return waitStatus(c);
        } else if constexpr (std::is_same_v<T, SleepCommand>) {
          return runSleep(c);
        } else if constexpr (std::is_same_v<T, StatusCommand>) {
          return status();
        } else if constexpr (std::is_same_v<T, ReportCommand>) {
          return runReport(c);
        } else {
          // A new alternative in Command without a branch above fails to compile here instead of
          // ending the console.
          static_assert(std::is_same_v<T, ExitCommand>);
          return Outcome::exit;
        }
      },
      command);
}

ConsoleSession::Outcome ConsoleSession::runEvent(const EventCommand& event) {
  std::uint64_t mark = lineMark_;
  const bool quit = event.name == "quit";
  // Set before the event goes out: the app may close the connection at once, and connectionEnded
  // must by then know that the end was asked for and leave the message to this method.
  if (quit) quitRequested_ = true;
  if (!link_.sendEvent(event.name, event.url)) {
    say("not sent: the connection to the app has ended");
    return Outcome::failed;
  }
  say("sent " + event.name);
  if (!quit) return Outcome::ok;
  if (!link_.waitClosed(settings_.patience, [&] { return interruptedSince(mark); })) {
    // The app is still there, so a later end of the connection is unexpected again and
    // connectionEnded should report it.
    quitRequested_ = false;
    say(interruptedSince(mark) ? "interrupted: stopped waiting for the app to quit"
                               : "the app did not quit");
    return Outcome::failed;
  }
  say("the app has quit");
  return Outcome::exit;
}

// The numbers shown are index + 1, the same ones that !N takes.
ConsoleSession::Outcome ConsoleSession::runHistory() {
  for (std::size_t i = 0; i < history_.size(); ++i) {
    say(std::to_string(i + 1) + "  " + cutForShowing(secrets_.mask(history_[i])));
  }
  return Outcome::ok;
}

ConsoleSession::Outcome ConsoleSession::runWatch(const WatchCommand& watch) {
  // Runs for "on" too: startWatch assigns to watcher_, and assigning to a std::thread that is
  // still joinable ends the program. A second `watch 5` thus replaces the running one.
  stopWatch();
  if (watch.on) {
    // Seconds become whole milliseconds, cut and not rounded: 0.25 gives 250. The parser's lower
    // bound of 0.1 keeps this at 100 or more.
    startWatch(Ms(static_cast<long>(watch.seconds * 1000)));
    say("watching the status");
  } else {
    say("stopped watching");
  }
  return Outcome::ok;
}

ConsoleSession::Outcome ConsoleSession::runSleep(const SleepCommand& sleep) {
  if (!pause(Ms(static_cast<long>(sleep.seconds * 1000)), lineMark_)) {
    if (!wentAway_) say("interrupted");  // else the app's ending was said
    return Outcome::failed;
  }
  return Outcome::ok;
}

ConsoleSession::Outcome ConsoleSession::runReport(const ReportCommand& report) {
  // The writer is optional; without one the command fails with a message.
  if (!writeReport_) {
    say("report: not available here");
    return Outcome::failed;
  }
  // The writer also gets the secret values gathered in this session, which it needs to keep them
  // out of the archive. An empty file name is passed on as it is.
  return writeReport_(report.file, secrets_.values()) ? Outcome::ok : Outcome::failed;
}

std::vector<std::string> ConsoleSession::secretsToAsk(const CallCommand& call) const {
  std::vector<std::string> keys;
  const ChannelMethod* method = call.known();
  // Without a contract there is no telling which keys are secret, so nothing is asked for an
  // unknown method.
  if (method == nullptr) return keys;
  for (const KeyContract& key : method->contract->keys) {
    if (!key.secret) continue;
    const std::string* given = call.argument(key.name);
    // A line from the history shows the mask in place of the value.
    if (given == nullptr || *given == "***") keys.push_back(std::string(key.name));
  }
  return keys;
}

// Needs askSecret_ to be set, which runCall checks. An answer replaces the masked value in its
// place, so the order of the pairs is kept, or is added at the end if the key was missing. A
// cancelled question stops the whole call, though earlier answers are already in `call`.
bool ConsoleSession::askSecrets(CallCommand& call, const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    auto value = askSecret_(key + " (not shown): ");
    if (!value) {
      say("cancelled: nothing sent");
      return false;
    }
    auto given = std::find_if(call.arguments.begin(), call.arguments.end(),
                              [&](const auto& pair) { return pair.first == key; });
    if (given != call.arguments.end()) {
      given->second = *value;
    } else {
      call.arguments.emplace_back(key, *value);
    }
  }
  return true;
}

// Warns, asks for missing secrets, warns again about the answers, sends, and then explains and
// records the reply. The command is taken by value because the secrets are filled into this copy,
// while the history keeps the masked line. Each return before link_.call leaves the app untouched.
ConsoleSession::Outcome ConsoleSession::runCall(CallCommand command) {
  const ChannelMethod* method = command.known();
  std::vector<std::string> ask = secretsToAsk(command);
  const bool asking = askSecret_ && !ask.empty();
  // What the line says as typed, before the secrets are asked for.
  auto before = callWarnings(command, {.secretsWillBeAsked = asking});
  for (const auto& warning : before) say("warning: " + warning);
  // Comes before the questions, so in strict mode nobody types a token for a call that will not be
  // sent.
  if (!before.empty() && settings_.strict) {
    say("not sent: --strict makes every warning a failure");
    return Outcome::failed;
  }
  if (!askSecret_) {
    for (const auto& key : ask) {
      // With no way to ask, a masked value would go out as the literal text "***". A secret that
      // is missing altogether does not stop here; it has had its warning above.
      const std::string* given = command.argument(key);
      if (given != nullptr && *given == "***") {
        say("not sent: the history keeps no " + key + "; type the line again with it");
        return Outcome::failed;
      }
    }
  }
  if (asking && !askSecrets(command, ask)) return Outcome::failed;
  if (asking) {
    // What the answers to the questions changed (an empty token, say).
    bool more = false;
    for (const auto& warning : callWarnings(command)) {
      // Warnings are compared by their text, so those already shown before the questions are not
      // repeated and do not count as new.
      if (std::find(before.begin(), before.end(), warning) != before.end()) continue;
      say("warning: " + warning);
      more = true;
    }
    if (more && settings_.strict) {
      say("not sent: --strict makes every warning a failure");
      return Outcome::failed;
    }
  }
  // This is a note and not a warning: the call is sent even in strict mode, since another client
  // may have given the settings. Contracts are compared by address, which works because the method
  // list points at the contract objects themselves.
  if (method != nullptr && method->contract == &vpn_channel::kOn &&
      record_.mode() == TunnelMode::packetTunnel) {
    auto missing = record_.settingsNotGiven();
    if (!missing.empty()) {
      std::vector<std::string> needed;
      for (const MethodContract* m : methodsNeededToStart()) needed.push_back(std::string(m->name));
      say("note: the tunnel starts only once " + listed(needed) +
          " have been given; this console has not had " + listed(missing) +
          " answered (another client may have)");
    }
  }

  // Stays empty when no pairs were given, so the call is encoded without arguments rather than
  // with an empty map. Keys and values are all sent as text: port=443 carries the string "443",
  // not a number.
  std::optional<Value> arguments;
  if (!command.arguments.empty()) {
    ValueMap map;
    for (const auto& [key, value] : command.arguments) {
      map.set(Value(key), Value(value));
      // A key the mask takes for a secret's, typo included: its value is one from now on.
      if (looksLikeSecretKey(key)) secrets_.add(value);
    }
    arguments = Value(std::move(map));
  }
  std::uint64_t mark = lineMark_;
  // Taken right before the call, because the elapsed time later helps to tell an answer the app
  // really had from one it gave at its time limit.
  auto started = settings_.now();
  auto result =
      link_.call(command.channel, MethodCodec::encodeCall(MethodCall{command.method, arguments}),
                 settings_.patience, [&] { return interruptedSince(mark); });
  auto elapsed = std::chrono::duration_cast<Ms>(settings_.now() - started);
  // Just `replied` goes on below the switch. A call too large for a frame was not sent and leaves
  // the record alone; in the other three cases the app may have acted on the call, so
  // noteInterrupted is told.
  switch (result.kind) {
    case CallResult::Kind::replied:
      break;
    case CallResult::Kind::tooLarge:
      say("not sent: the call would be a frame of " + withCommas(result.frameSize) +
          " bytes; a frame carries at most " + withCommas(Frame::kMaxBodySize) + " bytes (16 MiB)");
      return Outcome::failed;
    case CallResult::Kind::interrupted:
      say("interrupted: stopped waiting after " + secondsText(elapsed) +
          "; the call was sent, and a late reply will be ignored");
      noteInterrupted(command);
      return Outcome::failed;
    case CallResult::Kind::closed:
      say("no reply: the connection to the app has ended");
      noteInterrupted(command);
      return Outcome::failed;
    case CallResult::Kind::noReply:
      say("no reply within " + secondsText(settings_.patience) + " (the console's --timeout)");
      noteInterrupted(command);
      return Outcome::failed;
  }
  auto decoded = MethodCodec::decodeReply(result.reply);
  // A reply that cannot be decoded is shown as far as describeReply can and fails the line,
  // whatever was expected; the record is not changed by it.
  if (!decoded.ok()) {
    say(describeReply(result.reply));
    return Outcome::failed;
  }
  // The timing note is worked out before noteAnswer, which can change what the record knows, so it
  // reflects the mode as known when the reply came.
  say(describeReply(result.reply) + timingNote(method, decoded.value(), elapsed, record_.mode()));
  explain(command, decoded.value());
  noteAnswer(command, decoded.value(), elapsed);

  // With an expectation the reply's own success no longer decides: `=> error CODE` makes the
  // matching error an ok outcome, and `=> false` makes a true reply a failure.
  if (command.expectation) {
    if (meets(decoded.value(), *command.expectation)) return Outcome::ok;
    say("expected " + describeExpectation(*command.expectation));
    return Outcome::failed;
  }
  return std::holds_alternative<SuccessReply>(decoded.value()) ? Outcome::ok : Outcome::failed;
}

void ConsoleSession::explain(const CallCommand& call, const MethodReply& reply) {
  const auto* error = std::get_if<ChannelError>(&reply);
  if (error == nullptr || call.known() == nullptr) return;
  // The code is compared with the constant of the channel that was called, as each contract
  // declares its own; the message is the same constant for both.
  bool connectionError =
      (call.channel == vpn_channel::kName && error->code == vpn_channel::kConnectionError) ||
      (call.channel == update_channel::kName && error->code == update_channel::kConnectionError);
  if (connectionError && error->message == vpn_channel::kInstallationRefusedMessage) {
    say("the administrator did not allow the helper's installation, so helper mode cannot "
        "reach the tunnel. Start the app again and allow it (make stop, then make run: "
        "--authorization allow is the default), or use packet-tunnel mode (make run "
        "MODE=packet-tunnel).");
  }
}

// Covers on and off, the calls that switch the tunnel. The app may or may not have carried out one
// that was left without a reply, and the record is told so; other methods return without a trace.
void ConsoleSession::noteInterrupted(const CallCommand& call) {
  const ChannelMethod* method = call.known();
  if (method == nullptr) return;
  const MethodContract* contract = method->contract;
  if (contract != &vpn_channel::kOn && contract != &vpn_channel::kOff) return;
  if (auto change =
          record_.switchAnswered(contract == &vpn_channel::kOn, TunnelRecord::Answer::interrupted,
                                 settings_.wallClock())) {
    say(*change);
  }
}

// Reached from typed calls and from askStatus, so a status asked by `watch` or `wait-status`
// updates the record just as a typed one does. Methods of the update channel return at once.
void ConsoleSession::noteAnswer(const CallCommand& call, const MethodReply& reply, Ms elapsed) {
  const ChannelMethod* method = call.known();
  if (method == nullptr || method->channel != vpn_channel::kName) return;
  const MethodContract* contract = method->contract;
  const bool byLimit = answeredByTimeLimit(method, reply, elapsed, record_.mode());
  auto at = settings_.wallClock();
  std::optional<std::string> change;
  const auto* success = std::get_if<SuccessReply>(&reply);
  if (contract == &vpn_channel::kGetStatus) {
    // No getStatus means helper mode, so this answer teaches the record about the mode. A success
    // without a bool changes nothing.
    if (std::holds_alternative<NotImplementedReply>(reply)) {
      record_.statusNotImplemented();
    } else if (success != nullptr && success->value && success->value->getIf<bool>() != nullptr) {
      change = record_.statusAnswered(*success->value->getIf<bool>(), byLimit, at);
    }
  } else if (contract == &vpn_channel::kOn || contract == &vpn_channel::kOff) {
    const bool on = contract == &vpn_channel::kOn;
    using Answer = TunnelRecord::Answer;
    if (std::holds_alternative<ChannelError>(reply)) {
      change = record_.switchAnswered(on, Answer::error, at);
    } else if (isAbsent(reply)) {
      // A switch is answered by success without a value. A reply of another shape, such as not
      // implemented, leaves the record as it was.
      change = record_.switchAnswered(on, byLimit ? Answer::byTimeLimit : Answer::beforeLimit, at);
      auto missing = record_.settingsNotGiven();
      // In packet-tunnel mode an `on` answered before the limit while settings are missing has
      // started nothing. This result replaces the change from the line above, so one message is
      // said and not two that contradict each other.
      if (on && !byLimit && record_.mode() == TunnelMode::packetTunnel && !missing.empty()) {
        change = record_.startedNothing(missing, at);
      }
    }
  } else if (contract->neededToStart && isAbsent(reply) && callWarnings(call).empty()) {
    // A setting counts as given if it was answered without a value and the call raises no warning,
    // because the app can give the same answer to a call it did not pass on. The server text joins
    // the pairs in the order typed, as in "a=1 b=2", and stays empty for settings that hold no
    // address.
    std::string server;
    if (setsServer(*contract)) {
      for (const auto& [key, value] : call.arguments) {
        server += (server.empty() ? "" : " ") + key + "=" + value;
      }
    }
    record_.settingAnswered(*contract, server, at);
  }
  if (change) say(*change);
}

// Asks once and blocks for up to `patience`. Without a reply, be it a timeout, an interrupt or a
// closed link, the result is nullopt, so callers test their own stop condition first to tell an
// interrupt apart.
std::optional<ConsoleSession::StatusAnswer> ConsoleSession::askStatus(
    Ms patience, const AppLink::Interrupted& interrupted) {
  // Built as a full CallCommand, so that known() and noteAnswer treat it like a typed call.
  const CallCommand asked{
      std::string(vpn_channel::kName), std::string(vpn_channel::kGetStatus.name), {}, std::nullopt};
  auto started = settings_.now();
  auto result = link_.call(asked.channel, MethodCodec::encodeCall(MethodCall{asked.method, {}}),
                           patience, interrupted);
  if (result.kind != CallResult::Kind::replied) return std::nullopt;
  auto elapsed = std::chrono::duration_cast<Ms>(settings_.now() - started);
  StatusAnswer answer;
  auto decoded = MethodCodec::decodeReply(result.reply);
  if (!decoded.ok()) {
    answer.text = describeReply(result.reply);
    answer.failed = true;
    return answer;
  }
  const MethodReply& reply = decoded.value();
  answer.text =
      describeReply(result.reply) + timingNote(asked.known(), reply, elapsed, record_.mode());
  answer.notImplemented = std::holds_alternative<NotImplementedReply>(reply);
  answer.failed = std::holds_alternative<ChannelError>(reply);
  const auto* success = std::get_if<SuccessReply>(&reply);
  // `connected` is set just by a bool that came before the time limit. One given at the limit is
  // shown in the text but decides nothing, which makes waitStatus ask again.
  if (success != nullptr && success->value && success->value->getIf<bool>() != nullptr &&
      !answeredByTimeLimit(asked.known(), reply, elapsed, record_.mode())) {
    answer.connected = *success->value->getIf<bool>();
  }
  noteAnswer(asked, reply, elapsed);
  return answer;
}

ConsoleSession::Outcome ConsoleSession::waitStatus(const WaitStatusCommand& command) {
  std::uint64_t mark = lineMark_;
  auto interrupted = [&] { return interruptedSince(mark); };
  // The deadline is tested after an answer, so `wait-status true 0` still asks once and then gives
  // up if the answer does not fit.
  auto deadline = settings_.now() + Ms(static_cast<long>(command.seconds * 1000));
  std::string last;
  for (;;) {
    auto status = askStatus(settings_.patience, interrupted);
    // Tested before the missing answer, because an interrupted askStatus returns nullopt too and
    // would otherwise be reported as an ended connection.
    if (interrupted()) {
      say("interrupted");
      return Outcome::failed;
    }
    if (!status) {
      say("no reply: the connection to the app has ended");
      return Outcome::failed;
    }
    last = status->text;
    if (status->connected == command.connected) {
      say("status: " + last);
      return Outcome::ok;
    }
    // Asking again would not help in helper mode, so this ends the wait before the deadline.
    if (status->notImplemented) {
      say("status: " + last + " (helper mode has no " + std::string(vpn_channel::kGetStatus.name) +
          "; status shows this console's record)");
      return Outcome::failed;
    }
    if (status->failed) {
      say("status: " + last);
      return Outcome::failed;
    }
    if (settings_.now() >= deadline) break;
    // The pause uses the line's mark, so an interrupt during it, or just before it, ends the wait
    // without another question.
    if (!pause(settings_.pollInterval, mark)) {
      say("interrupted");
      return Outcome::failed;
    }
  }
  say("status: " + last + ", not " + (command.connected ? "true" : "false") + " in time");
  return Outcome::failed;
}

ConsoleSession::Outcome ConsoleSession::status() {
  if (appFacts_) {
    for (const auto& line : appFacts_()) say(line);
  }
  // Asked first because the answer goes through noteAnswer into the record that is printed next. A
  // mode not yet known is asked as well, and a "not implemented" then settles it. The patience is
  // 3 seconds here instead of the session's own, so the command stays quick; an unanswered
  // question does not fail it.
  if (record_.mode() != TunnelMode::helper && link_.isOpen()) {
    std::uint64_t mark = lineMark_;
    auto asked = askStatus(std::chrono::seconds(3), [&] { return interruptedSince(mark); });
    if (!asked) say(std::string(vpn_channel::kGetStatus.name) + ": no answer");
  }
  for (const auto& line : record_.describe()) say(line);
  if (!link_.isOpen()) say("connection: ended");
  return Outcome::ok;
}

// Needs the previous watcher to be joined, which runWatch sees to. watching_ is set before the
// thread starts, or the thread could find it false and return at once.
void ConsoleSession::startWatch(Ms interval) {
  {
    std::lock_guard lock(watchMutex_);
    watching_ = true;
  }
  watcher_ = std::thread([this, interval] {
    // Serves as the interrupt test of the thread's calls in place of the line's mark, so
    // interrupting a line does not end the watch. It locks watchMutex_, so the loop must not hold
    // that mutex while it calls askStatus.
    auto stopped = [this] {
      std::lock_guard lock(watchMutex_);
      return !watching_;
    };
    for (;;) {
      // The loop prints no answers itself: a change of the tunnel is said by noteAnswer inside
      // askStatus, and an unchanged status stays silent.
      auto status = askStatus(settings_.patience, stopped);
      if (stopped()) return;
      if (!status) {
        say("watch: the connection to the app has ended");
        return;
      }
      if (status->notImplemented) {
        say("watch: " + std::string(vpn_channel::kGetStatus.name) +
            " is not implemented in helper mode; status shows this console's record");
        return;
      }
      std::unique_lock lock(watchMutex_);
      // Sleeps between questions but wakes as soon as stopWatch clears the flag. The interval runs
      // from the end of one answer to the next question.
      if (watchChanged_.wait_for(lock, interval, [this] { return !watching_; })) return;
    }
  });
}

// Can be called with no watch running. The flag is cleared first, then both places where the
// thread may sleep are woken, its own pause and a call inside the link. The mutex is released
// before the join, since the thread needs it to see the flag. A watcher that has ended by itself
// is still joinable and is joined here too.
void ConsoleSession::stopWatch() {
  {
    std::lock_guard lock(watchMutex_);
    watching_ = false;
  }
  watchChanged_.notify_all();
  link_.wakeWaiters();
  if (watcher_.joinable()) watcher_.join();
}

// Answers calls the app makes to the UI layer. One is supported, `link` on the deep-link channel
// with a text argument, which gets a success without a value. Another channel, another method, or
// an argument of another type gets "not implemented".
Bytes ConsoleSession::handleIncoming(const std::string& channel, const Bytes& message) {
  auto call = MethodCodec::decodeCall(message);
  if (channel == kDeepLinkChannel && call.ok() && call.value().method == "link" &&
      call.value().arguments && call.value().arguments->getIf<std::string>() != nullptr) {
    // A link can carry a token in its query, so it is masked before it is shown.
    say("link: " + maskSecrets(*call.value().arguments->getIf<std::string>()));
    return MethodCodec::encodeSuccess(std::nullopt);
  }
  // The method's name is added if the message could be decoded; otherwise the channel stands
  // alone.
  say("the app called " + channel + (call.ok() ? " " + call.value().method : "") +
      "; not implemented here");
  return MethodCodec::encodeNotImplemented();
}

}  // namespace tvx::ui
