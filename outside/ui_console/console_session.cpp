#include "console_session.h"

#include <variant>

#include "channel/method_codec.h"
#include "reply_text.h"
#include "secret_mask.h"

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

}  // namespace

ConsoleSession::ConsoleSession(AppLink& link, Output output, Settings settings)
    : link_(link), output_(std::move(output)), settings_(settings) {}

ConsoleSession::~ConsoleSession() {
  stopWatch();
}

ConsoleSession::Outcome ConsoleSession::runLine(const std::string& raw) {
  std::string line = trim(raw);
  if (line.empty() || line[0] == '#') return Outcome::ok;
  auto command = parseCommand(line);
  if (!command.ok()) {
    say("error: " + maskSecrets(command.error()));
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
    return runLine(again);
  }
  history_.push_back(line);
  return run(command.value());
}

ConsoleSession::Outcome ConsoleSession::run(const Command& command) {
  switch (command.kind) {
    case Command::Kind::call:
      return runCall(command);
    case Command::Kind::event: {
      if (!link_.sendEvent(command.event, command.url)) {
        say("not sent: the connection to the app has ended");
        return Outcome::failed;
      }
      say("sent " + command.event);
      if (command.event != "quit") return Outcome::ok;
      if (!link_.waitClosed(settings_.patience)) {
        say("the app did not quit");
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
    case Command::Kind::sleep:
      std::this_thread::sleep_for(Ms(static_cast<long>(command.seconds * 1000)));
      return Outcome::ok;
    case Command::Kind::exit:
      return Outcome::exit;
  }
  return Outcome::failed;
}

ConsoleSession::Outcome ConsoleSession::runCall(const Command& command) {
  std::optional<Value> arguments;
  if (!command.arguments.empty()) {
    ValueMap map;
    for (const auto& [key, value] : command.arguments) map.set(Value(key), Value(value));
    arguments = Value(std::move(map));
  }
  auto reply =
      link_.call(command.channel, MethodCodec::encodeCall(MethodCall{command.method, arguments}),
                 settings_.patience);
  if (!reply) {
    say(link_.isOpen() ? "no reply in time" : "no reply: the connection to the app has ended");
    return Outcome::failed;
  }
  say(describeReply(*reply));
  auto decoded = MethodCodec::decodeReply(*reply);
  if (command.expectation) {
    if (meets(decoded, *command.expectation)) return Outcome::ok;
    say("expected " + describeExpectation(*command.expectation));
    return Outcome::failed;
  }
  bool fine = decoded.ok() && std::holds_alternative<SuccessReply>(decoded.value());
  return fine ? Outcome::ok : Outcome::failed;
}

std::optional<std::string> ConsoleSession::askStatus(Ms patience) {
  auto reply =
      link_.call(kVpnChannel, MethodCodec::encodeCall(MethodCall{"get_status", {}}), patience);
  if (!reply) return std::nullopt;
  return describeReply(*reply);
}

ConsoleSession::Outcome ConsoleSession::waitStatus(const Command& command) {
  const std::string wanted = command.flag ? "ok: true" : "ok: false";
  auto deadline = std::chrono::steady_clock::now() + Ms(static_cast<long>(command.seconds * 1000));
  std::string last;
  for (;;) {
    auto status = askStatus(settings_.patience);
    if (!status) {
      say("no reply: the connection to the app has ended");
      return Outcome::failed;
    }
    last = *status;
    if (last == wanted) {
      say("status: " + last);
      return Outcome::ok;
    }
    if (last == "not implemented" || last.rfind("error", 0) == 0) {
      say("status: " + last);
      return Outcome::failed;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(settings_.pollInterval);
  }
  say("status: " + last + ", not " + wanted + " in time");
  return Outcome::failed;
}

void ConsoleSession::startWatch(Ms interval) {
  {
    std::lock_guard lock(watchMutex_);
    watching_ = true;
  }
  watcher_ = std::thread([this, interval] {
    std::optional<std::string> shown;
    for (;;) {
      auto status = askStatus(settings_.patience);
      if (!status) {
        say("watch: the connection to the app has ended");
        return;
      }
      if (status != shown) {
        say("status: " + *status);
        shown = status;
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
  if (watcher_.joinable()) watcher_.join();
}

Bytes ConsoleSession::handleIncoming(const std::string& channel, const Bytes& message) {
  auto call = MethodCodec::decodeCall(message);
  if (channel == kDeepLinkChannel && call.ok() && call.value().method == "link" &&
      call.value().arguments && call.value().arguments->getIf<std::string>() != nullptr) {
    say("link: " + *call.value().arguments->getIf<std::string>());
    return MethodCodec::encodeSuccess(std::nullopt);
  }
  say("the app called " + channel + (call.ok() ? " " + call.value().method : "") +
      "; not implemented here");
  return MethodCodec::encodeNotImplemented();
}

void ConsoleSession::help(const std::string& topic) {
  for (const auto& info : knownMethods()) {
    if (!topic.empty() && topic != info.method) continue;
    std::string line = std::string("  ") + info.method;
    for (const char* key : info.keys) line += std::string(" ") + key + "=...";
    say(line);
    say(std::string("      ") + info.summary + " (" + info.channel + ")");
  }
  if (!topic.empty()) return;
  for (const char* line : {
           "  call CHANNEL METHOD [key=value ...]   any method of any channel",
           "  quit | reopen | close-windows        window-server events (quit ends the app)",
           "  open-url [LINK]                      a universal link (none: an activity without)",
           "  watch [SECONDS] | watch off          show get_status whenever it changes",
           "  wait-status true|false [SECONDS]     wait until get_status answers so",
           "  sleep SECONDS | history | !N | help [METHOD] | exit",
           "Values with blanks go in quotes: message=\"hello there\". A call may end with",
           "\"=> ok|null|true|false|text T|error CODE|not-implemented\" to say what it must get.",
       }) {
    say(line);
  }
}

}  // namespace tvx::ui
