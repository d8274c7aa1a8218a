#include "command.h"

#include <charconv>
#include <cmath>

namespace tvx::ui {

const std::vector<MethodInfo>& knownMethods() {
  static const std::vector<MethodInfo> methods = {
      {kVpnChannel, "print", {"message"}, "write a line to the app's standard output"},
      {kVpnChannel, "access", {}, "check that the tunnel can be used (installs the helper)"},
      {kVpnChannel,
       "init",
       {"app", "device_name", "device_brand", "device_model", "device_os_version"},
       "give the device information"},
      {kVpnChannel, "get_tunnel_version", {}, "the core library's version"},
      {kVpnChannel, "get_status", {}, "whether the tunnel is connected"},
      {kVpnChannel, "on", {"tlsMode", "dnsMode", "useProxy"}, "switch the tunnel on"},
      {kVpnChannel, "off", {}, "switch the tunnel off"},
      {kVpnChannel, "tunnel_property", {"key"}, "a named property of the core library"},
      {kVpnChannel,
       "set_hive",
       {"ip", "port", "hive", "dnsProtocol", "uploadSpeedLimit", "downloadSpeedLimit",
        "ipv6Enable"},
       "set the server"},
      {kVpnChannel,
       "set_token",
       {"app", "uid", "token", "device", "version"},
       "set the account's credentials"},
      {kVpnChannel, "set_force_routing", {"state"}, "set forced routing"},
      {kVpnChannel, "set_rules", {"rules"}, "set the routing rules"},
      {kUpdateChannel, "inAppUpdate", {"installerPath"}, "have the helper run an installer"},
  };
  return methods;
}

Result<std::vector<std::string>, std::string> splitWords(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    if (c != '"' && c != '\'') {
      word += c;
      continue;
    }
    char quote = c;
    bool closed = false;
    for (++i; i < line.size(); ++i) {
      if (line[i] == quote) {
        closed = true;
        break;
      }
      if (quote == '"' && line[i] == '\\' && i + 1 < line.size()) ++i;
      word += line[i];
    }
    if (!closed) return std::string("a quote is not closed");
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

namespace {

std::optional<double> readSeconds(const std::string& text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) ||
      value < 0 || value > 3600) {
    return std::nullopt;
  }
  return value;
}

Result<Expectation, std::string> readExpectation(const std::vector<std::string>& words) {
  using Kind = Expectation::Kind;
  if (words.empty()) return std::string("\"=>\" needs what to expect");
  const std::string& what = words[0];
  auto single = [&](Kind kind) -> Result<Expectation, std::string> {
    if (words.size() != 1) return "\"=> " + what + "\" takes nothing more";
    return Expectation{kind, ""};
  };
  if (what == "ok") return single(Kind::ok);
  if (what == "null") return single(Kind::null);
  if (what == "true") return single(Kind::isTrue);
  if (what == "false") return single(Kind::isFalse);
  if (what == "not-implemented") return single(Kind::notImplemented);
  if (what == "text" || what == "error") {
    if (words.size() != 2) return "\"=> " + what + "\" needs exactly one word (quote it)";
    return Expectation{what == "text" ? Kind::text : Kind::error, words[1]};
  }
  return std::string(
      "after \"=>\" expect one of: ok, null, true, false, text T, error CODE, not-implemented");
}

Result<Command, std::string> readCall(const std::string& channel, const std::string& method,
                                      const std::vector<std::string>& words) {
  Command command;
  command.kind = Command::Kind::call;
  command.channel = channel;
  command.method = method;
  for (const auto& word : words) {
    auto equals = word.find('=');
    if (equals == std::string::npos || equals == 0) {
      return std::string("arguments are written key=value");
    }
    std::string key = word.substr(0, equals);
    for (const auto& [existing, value] : command.arguments) {
      if (existing == key) return "the key " + key + " is given twice";
    }
    command.arguments.emplace_back(key, word.substr(equals + 1));
  }
  return command;
}

}  // namespace

Result<Command, std::string> parseCommand(const std::string& line) {
  auto split = splitWords(line);
  if (!split.ok()) return split.error();
  std::vector<std::string> words = split.value();
  if (words.empty()) return std::string("nothing to do");

  // "=> ..." at the end says what the reply must be.
  std::optional<Expectation> expectation;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] != "=>") continue;
    auto read = readExpectation(std::vector<std::string>(words.begin() + i + 1, words.end()));
    if (!read.ok()) return read.error();
    expectation = read.value();
    words.resize(i);
    break;
  }
  if (words.empty()) return std::string("\"=>\" follows a call");
  const std::string name = words[0];
  std::vector<std::string> rest(words.begin() + 1, words.end());
  auto noExpectation = [&]() -> std::optional<std::string> {
    if (expectation) return "\"=>\" follows only a call, not " + name;
    return std::nullopt;
  };

  for (const auto& info : knownMethods()) {
    if (name != info.method) continue;
    auto command = readCall(info.channel, info.method, rest);
    if (command.ok()) command.value().expectation = expectation;
    return command;
  }
  if (name == "call") {
    if (rest.size() < 2) return std::string("call needs a channel and a method");
    auto command =
        readCall(rest[0], rest[1], std::vector<std::string>(rest.begin() + 2, rest.end()));
    if (command.ok()) command.value().expectation = expectation;
    return command;
  }
  if (auto error = noExpectation()) return *error;

  Command command;
  if (name == "quit" || name == "reopen" || name == "close-windows") {
    if (!rest.empty()) return name + " takes no arguments";
    command.kind = Command::Kind::event;
    command.event = name;
    return command;
  }
  if (name == "open-url") {
    if (rest.size() > 1) return std::string("open-url takes one link (or none)");
    command.kind = Command::Kind::event;
    command.event = name;
    if (!rest.empty()) command.url = rest[0];
    return command;
  }
  if (name == "help") {
    if (rest.size() > 1) return std::string("help takes one topic");
    command.kind = Command::Kind::help;
    if (!rest.empty()) command.topic = rest[0];
    return command;
  }
  if (name == "history" || name == "exit") {
    if (!rest.empty()) return name + " takes no arguments";
    command.kind = name == "history" ? Command::Kind::history : Command::Kind::exit;
    return command;
  }
  if (name.size() > 1 && name[0] == '!' && rest.empty()) {
    int number = 0;
    auto [end, error] = std::from_chars(name.data() + 1, name.data() + name.size(), number);
    if (error != std::errc() || end != name.data() + name.size() || number <= 0) {
      return std::string("!N repeats line N of the history");
    }
    command.kind = Command::Kind::rerun;
    command.number = number;
    return command;
  }
  if (name == "watch") {
    command.kind = Command::Kind::watch;
    command.flag = true;
    command.seconds = 1;
    if (rest.size() > 1) return std::string("watch [SECONDS] or watch off");
    if (rest.size() == 1 && rest[0] == "off") {
      command.flag = false;
      return command;
    }
    if (rest.size() == 1) {
      auto seconds = readSeconds(rest[0]);
      if (!seconds || *seconds < 0.1) return std::string("watch: SECONDS from 0.1 to 3600");
      command.seconds = *seconds;
    }
    return command;
  }
  if (name == "wait-status") {
    if (rest.empty() || rest.size() > 2 || (rest[0] != "true" && rest[0] != "false")) {
      return std::string("wait-status true|false [SECONDS]");
    }
    command.kind = Command::Kind::waitStatus;
    command.flag = rest[0] == "true";
    command.seconds = 10;
    if (rest.size() == 2) {
      auto seconds = readSeconds(rest[1]);
      if (!seconds) return std::string("wait-status: SECONDS from 0 to 3600");
      command.seconds = *seconds;
    }
    return command;
  }
  if (name == "sleep") {
    auto seconds = rest.size() == 1 ? readSeconds(rest[0]) : std::nullopt;
    if (!seconds) return std::string("sleep SECONDS (0 to 3600)");
    command.kind = Command::Kind::sleep;
    command.seconds = *seconds;
    return command;
  }
  return "unknown command " + name + " (try help)";
}

}  // namespace tvx::ui
