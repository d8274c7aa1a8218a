#include "ui_console/console_session.h"

#include <variant>

#include "channel/frame.h"
#include "channel/method_codec.h"
#include "ui_console/call_warnings.h"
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

bool meets(const Result<MethodReply, DecodeError>& reply, const Expectation& expectation) {
  if (!reply.ok()) return false;
  const auto* success = std::get_if<SuccessReply>(&reply.value());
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
      const auto* error = std::get_if<ChannelError>(&reply.value());
      return error != nullptr && error->code == expectation.detail;
    }
    case Expectation::Kind::notImplemented:
      return std::holds_alternative<NotImplementedReply>(reply.value());
  }
  return false;
}

std::string withCommas(std::size_t number) {
  std::string digits = std::to_string(number);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

const std::string* argument(const Command& command, const char* key) {
  for (const auto& [k, v] : command.arguments) {
    if (k == key) return &v;
  }
  return nullptr;
}

}  // namespace

ConsoleSession::ConsoleSession(AppLink& link, Output output, Settings settings)
    : link_(link), output_(std::move(output)), settings_(std::move(settings)) {}

ConsoleSession::~ConsoleSession() {
  stopWatch();
}

void ConsoleSession::interrupt() {
  {
    std::lock_guard lock(pauseMutex_);
    ++interrupts_;
  }
  pauseChanged_.notify_all();
  link_.wakeWaiters();
}

bool ConsoleSession::pause(Ms duration, std::uint64_t mark) {
  std::unique_lock lock(pauseMutex_);
  return !pauseChanged_.wait_for(lock, duration, [&] { return interruptedSince(mark); });
}

void ConsoleSession::connectionEnded(const std::string& why) {
  if (quitRequested_.load()) return;  // the quit command says it
  wentAway_ = true;
  say(why);
  interrupt();  // nothing the console waits for can come now
}

ConsoleSession::Outcome ConsoleSession::runLine(const std::string& raw,
                                                std::optional<std::uint64_t> mark) {
  lineMark_ = mark.value_or(interrupts_.load());
  std::string line = trim(raw);
  if (!isCommandLine(line)) return Outcome::ok;
  auto command = parseCommand(line);
  if (!command.ok()) {
    say("error: " + command.error());
    return Outcome::failed;
  }
  if (command.value().kind == Command::Kind::rerun) {
    std::size_t number = static_cast<std::size_t>(command.value().number);
    if (number > history_.size()) {
      say("error: there is no line " + std::to_string(number) + " in the history");
      return Outcome::failed;
    }
    std::string again = history_[number - 1];
    say("> " + maskSecrets(again));
    return runLine(again, lineMark_);
  }
  history_.push_back(line);
  return run(command.value());
}

ConsoleSession::Outcome ConsoleSession::run(const Command& command) {
  switch (command.kind) {
    case Command::Kind::call:
      return runCall(command);
    case Command::Kind::event: {
      std::uint64_t mark = lineMark_;
      if (command.event == "quit") quitRequested_ = true;
      if (!link_.sendEvent(command.event, command.url)) {
        say("not sent: the connection to the app has ended");
        return Outcome::failed;
      }
      say("sent " + command.event);
      if (command.event != "quit") return Outcome::ok;
      if (!link_.waitClosed(settings_.patience, [&] { return interruptedSince(mark); })) {
        quitRequested_ = false;
        say(interruptedSince(mark) ? "interrupted: stopped waiting for the app to quit"
                                   : "the app did not quit");
        return Outcome::failed;
      }
      say("the app has quit");
      return Outcome::exit;
    }
    case Command::Kind::help:
      help(command.topic);
      return Outcome::ok;
    case Command::Kind::history:
      for (std::size_t i = 0; i < history_.size(); ++i) {
        say(std::to_string(i + 1) + "  " + maskSecrets(history_[i]));
      }
      return Outcome::ok;
    case Command::Kind::rerun:
      return Outcome::failed;  // resolved in runLine
    case Command::Kind::watch:
      stopWatch();
      if (command.flag) {
        startWatch(Ms(static_cast<long>(command.seconds * 1000)));
        say("watching the status");
      } else {
        say("stopped watching");
      }
      return Outcome::ok;
    case Command::Kind::waitStatus:
      return waitStatus(command);
    case Command::Kind::sleep: {
      std::uint64_t mark = lineMark_;
      if (!pause(Ms(static_cast<long>(command.seconds * 1000)), mark)) {
        say("interrupted");
        return Outcome::failed;
      }
      return Outcome::ok;
    }
    case Command::Kind::status:
      return status();
    case Command::Kind::report:
      if (!writeReport_) {
        say("report: not available here");
        return Outcome::failed;
      }
      return writeReport_(command.topic, secrets_.values()) ? Outcome::ok : Outcome::failed;
    case Command::Kind::exit:
      return Outcome::exit;
  }
  return Outcome::failed;
}

bool ConsoleSession::askMissingSecrets(Command& command) {
  if (command.method != "set_token" || command.channel != kVpnChannel || !askSecret_) return true;
  for (const char* key : {"uid", "token"}) {
    const std::string* given = argument(command, key);
    // A line recalled from the history shows the mask in place of the value.
    if (given != nullptr && *given != "***") continue;
    auto value = askSecret_(std::string(key) + " (not shown): ");
    if (!value) {
      say("cancelled: nothing sent");
      return false;
    }
    if (given != nullptr) {
      for (auto& [k, v] : command.arguments) {
        if (k == key) v = *value;
      }
    } else {
      command.arguments.emplace_back(key, *value);
    }
  }
  return true;
}

ConsoleSession::Outcome ConsoleSession::runCall(Command command) {
  if (!askMissingSecrets(command)) return Outcome::failed;
  auto warnings = callWarnings(command);
  for (const auto& warning : warnings) say("warning: " + warning);
  if (!warnings.empty() && settings_.strict) {
    say("not sent: --strict makes every warning a failure");
    return Outcome::failed;
  }
  if (command.channel == kVpnChannel && command.method == "on" &&
      record_.mode() == TunnelMode::packetTunnel) {
    auto missing = record_.settingsNotGiven();
    if (!missing.empty()) {
      std::string names;
      for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
      say("note: the tunnel starts only once set_token, set_hive and set_force_routing have "
          "been given; this console has not had " +
          names + " answered (another client may have)");
    }
  }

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
  auto started = settings_.now();
  auto result =
      link_.call(command.channel, MethodCodec::encodeCall(MethodCall{command.method, arguments}),
                 settings_.patience, [&] { return interruptedSince(mark); });
  auto elapsed = std::chrono::duration_cast<Ms>(settings_.now() - started);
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
      return Outcome::failed;
    case CallResult::Kind::closed:
      say("no reply: the connection to the app has ended");
      return Outcome::failed;
    case CallResult::Kind::noReply:
      say("no reply within " + secondsText(settings_.patience) + " (the console's --timeout)");
      return Outcome::failed;
  }
  std::string described = describeReply(result.reply);
  const MethodInfo* info = findMethod(command.channel, command.method);
  say(described + timingNote(info, described, elapsed, record_.mode()));
  noteAnswer(command, described, elapsed);

  auto decoded = MethodCodec::decodeReply(result.reply);
  if (command.expectation) {
    if (meets(decoded, *command.expectation)) return Outcome::ok;
    say("expected " + describeExpectation(*command.expectation));
    return Outcome::failed;
  }
  bool fine = decoded.ok() && std::holds_alternative<SuccessReply>(decoded.value());
  return fine ? Outcome::ok : Outcome::failed;
}

void ConsoleSession::noteAnswer(const Command& command, const std::string& described, Ms elapsed) {
  if (command.channel != kVpnChannel) return;
  bool byLimit =
      answeredByTimeLimit(findMethod(command.channel, command.method), described, elapsed);
  auto at = settings_.wallClock();
  std::optional<std::string> change;
  const std::string& method = command.method;
  if (method == "get_status") {
    if (described == "not implemented") {
      record_.statusNotImplemented();
    } else if (described == "ok: true" || described == "ok: false") {
      change = record_.statusAnswered(described == "ok: true", byLimit, at);
    }
  } else if (method == "on" || method == "off") {
    using Answer = TunnelRecord::Answer;
    Answer answer = described.rfind("error", 0) == 0 ? Answer::error
                    : byLimit                        ? Answer::byTimeLimit
                                                     : Answer::beforeLimit;
    if (described == "ok" || answer == Answer::error) {
      change = record_.switchAnswered(method == "on", answer, at);
    }
  } else if ((method == "set_hive" || method == "set_token" || method == "set_force_routing") &&
             described == "ok" && callWarnings(command).empty()) {
    std::string server;
    if (method == "set_hive") {
      server = *argument(command, "hive") + " " + *argument(command, "ip") + ":" +
               *argument(command, "port");
    }
    record_.settingAnswered(method, server, at);
  }
  if (change) say(*change);
}

std::optional<ConsoleSession::StatusAnswer> ConsoleSession::askStatus(
    Ms patience, const AppLink::Interrupted& interrupted) {
  auto started = settings_.now();
  auto result = link_.call(kVpnChannel, MethodCodec::encodeCall(MethodCall{"get_status", {}}),
                           patience, interrupted);
  if (result.kind != CallResult::Kind::replied) return std::nullopt;
  auto elapsed = std::chrono::duration_cast<Ms>(settings_.now() - started);
  StatusAnswer answer;
  std::string described = describeReply(result.reply);
  const MethodInfo* info = findMethod(kVpnChannel, "get_status");
  answer.text = described + timingNote(info, described, elapsed, record_.mode());
  answer.notImplemented = described == "not implemented";
  if (described == "ok: true" ||
      (described == "ok: false" && !answeredByTimeLimit(info, described, elapsed))) {
    answer.connected = described == "ok: true";
  }
  Command asked;
  asked.kind = Command::Kind::call;
  asked.channel = kVpnChannel;
  asked.method = "get_status";
  noteAnswer(asked, described, elapsed);
  return answer;
}

ConsoleSession::Outcome ConsoleSession::waitStatus(const Command& command) {
  std::uint64_t mark = lineMark_;
  auto interrupted = [&] { return interruptedSince(mark); };
  auto deadline = settings_.now() + Ms(static_cast<long>(command.seconds * 1000));
  std::string last;
  for (;;) {
    auto status = askStatus(settings_.patience, interrupted);
    if (interrupted()) {
      say("interrupted");
      return Outcome::failed;
    }
    if (!status) {
      say("no reply: the connection to the app has ended");
      return Outcome::failed;
    }
    last = status->text;
    if (status->connected == command.flag) {
      say("status: " + last);
      return Outcome::ok;
    }
    if (status->notImplemented) {
      say("status: " + last +
          " (helper mode has no get_status; status shows this console's "
          "record)");
      return Outcome::failed;
    }
    if (last.rfind("error", 0) == 0) {
      say("status: " + last);
      return Outcome::failed;
    }
    if (settings_.now() >= deadline) break;
    if (!pause(settings_.pollInterval, mark)) {
      say("interrupted");
      return Outcome::failed;
    }
  }
  say("status: " + last + ", not " + (command.flag ? "true" : "false") + " in time");
  return Outcome::failed;
}

ConsoleSession::Outcome ConsoleSession::status() {
  if (appFacts_) {
    for (const auto& line : appFacts_()) say(line);
  }
  if (record_.mode() != TunnelMode::helper && link_.isOpen()) {
    std::uint64_t mark = lineMark_;
    auto asked = askStatus(std::chrono::seconds(3), [&] { return interruptedSince(mark); });
    if (!asked) say("get_status: no answer");
  }
  for (const auto& line : record_.describe()) say(line);
  if (!link_.isOpen()) say("connection: ended");
  return Outcome::ok;
}

void ConsoleSession::startWatch(Ms interval) {
  {
    std::lock_guard lock(watchMutex_);
    watching_ = true;
  }
  watcher_ = std::thread([this, interval] {
    auto stopped = [this] {
      std::lock_guard lock(watchMutex_);
      return !watching_;
    };
    for (;;) {
      auto status = askStatus(settings_.patience, stopped);
      if (stopped()) return;
      if (!status) {
        say("watch: the connection to the app has ended");
        return;
      }
      if (status->notImplemented) {
        say("watch: get_status is not implemented in helper mode; status shows this console's "
            "record");
        return;
      }
      std::unique_lock lock(watchMutex_);
      if (watchChanged_.wait_for(lock, interval, [this] { return !watching_; })) return;
    }
  });
}

void ConsoleSession::stopWatch() {
  {
    std::lock_guard lock(watchMutex_);
    watching_ = false;
  }
  watchChanged_.notify_all();
  link_.wakeWaiters();
  if (watcher_.joinable()) watcher_.join();
}

Bytes ConsoleSession::handleIncoming(const std::string& channel, const Bytes& message) {
  auto call = MethodCodec::decodeCall(message);
  if (channel == kDeepLinkChannel && call.ok() && call.value().method == "link" &&
      call.value().arguments && call.value().arguments->getIf<std::string>() != nullptr) {
    say("link: " + maskSecrets(*call.value().arguments->getIf<std::string>()));
    return MethodCodec::encodeSuccess(std::nullopt);
  }
  say("the app called " + channel + (call.ok() ? " " + call.value().method : "") +
      "; not implemented here");
  return MethodCodec::encodeNotImplemented();
}

void ConsoleSession::help(const std::string& topic) {
  bool found = topic.empty();
  for (const auto& info : knownMethods()) {
    if (!topic.empty() && topic != info.method) continue;
    found = true;
    std::string line = std::string("  ") + info.method;
    for (const char* key : info.keys) line += std::string(" ") + key + "=...";
    say(line);
    say(std::string("      ") + info.summary + " (" + info.channel + ")");
    if (topic.empty()) continue;
    if (!info.required.empty()) {
      std::string keys;
      for (const char* key : info.required) keys += std::string(keys.empty() ? "" : ", ") + key;
      say("      needs " + keys + ": without them the app answers and sends nothing on");
    }
    if (info.timeLimit.count() > 0) {
      say("      the app answers " + std::string(info.limitAnswer) + " after " +
          secondsText(info.timeLimit) + " when nobody replied (shown as such)");
    }
    for (const char* note : info.notes) say(std::string("      ") + note);
  }
  if (!topic.empty()) {
    if (!found) say("help: no method " + maskSecrets(topic) + " (help lists them all)");
    return;
  }
  for (const char* line : {
           "  call CHANNEL METHOD [key=value ...]   any method of any channel",
           "  quit | reopen | close-windows        window-server events (quit ends the app)",
           "  open-url [LINK]                      a universal link (none: an activity without)",
           "  status                               the mode, the tunnel, the server, since when",
           "  watch [SECONDS] | watch off          show the tunnel's changes from get_status",
           "  wait-status true|false [SECONDS]     wait until get_status answers so",
           "  report [FILE]                        write the support archive (no secrets)",
           "  sleep SECONDS | history | !N | help [METHOD] | exit",
           "Values with blanks go in quotes: message=\"hello there\". A call may end with",
           "\"=> ok|null|true|false|text T|error CODE|not-implemented\" to say what it must get.",
           "Keys: Tab completes, arrows walk the history, Ctrl-R searches it, Ctrl-L clears,",
           "Ctrl-C stops a wait (or drops the line), Ctrl-D on an empty line leaves.",
       }) {
    say(line);
  }
}

}  // namespace tvx::ui
