#include "ui_console/command.h"

#include <charconv>
#include <cmath>

#include "ui_console/secret_mask.h"

namespace tvx::ui {

const std::vector<MethodInfo>& knownMethods() {
  using std::chrono::seconds;
  static const std::vector<MethodInfo> methods = {
      {kVpnChannel, "print", {"message"}, "write a line to the app's standard output"},
      {kVpnChannel,
       "access",
       {},
       "check that the tunnel can be used (installs the helper)",
       {},
       seconds(5),
       "ok"},
      {kVpnChannel,
       "init",
       {"app", "device_name", "device_brand", "device_model", "device_os_version"},
       "give the device information",
       {},
       seconds(5),
       "ok",
       {"helper mode waits for the helper; packet-tunnel mode answers at once"}},
      {kVpnChannel, "get_tunnel_version", {}, "the core library's version"},
      {kVpnChannel,
       "get_status",
       {},
       "whether the tunnel is connected",
       {},
       seconds(1),
       "ok: false",
       {"packet-tunnel mode only: helper mode answers not implemented",
        "after 1 s without an answer from the system the app answers false"}},
      {kVpnChannel,
       "on",
       {"tlsMode", "dnsMode", "useProxy"},
       "switch the tunnel on",
       {},
       seconds(5),
       "ok",
       {"useProxy: any non-empty value switches the proxy on, \"false\" and \"0\" too; "
        "leave it empty (useProxy=) or out to switch the proxy off",
        "packet-tunnel mode starts the tunnel only once set_token, set_hive and "
        "set_force_routing have been given"}},
      {kVpnChannel, "off", {}, "switch the tunnel off", {}, seconds(5), "ok"},
      {kVpnChannel, "tunnel_property", {"key"}, "a named property of the core library"},
      {kVpnChannel,
       "set_hive",
       {"ip", "port", "hive", "dnsProtocol", "uploadSpeedLimit", "downloadSpeedLimit",
        "ipv6Enable"},
       "set the server",
       {"ip", "port", "hive"},
       seconds(5),
       "ok"},
      {kVpnChannel,
       "set_token",
       {"app", "uid", "token", "device", "version"},
       "set the account's credentials",
       {"app", "uid", "token", "device", "version"},
       seconds(5),
       "ok",
       {"without token= (or uid=) the console asks for it without showing what is typed"}},
      {kVpnChannel,
       "set_force_routing",
       {"state"},
       "set forced routing",
       {"state"},
       seconds(5),
       "ok"},
      {kVpnChannel, "set_rules", {"rules"}, "set the routing rules", {"rules"}, seconds(5), "ok"},
      {kUpdateChannel,
       "inAppUpdate",
       {"installerPath"},
       "have the helper run an installer",
       {"installerPath"},
       seconds(40),
       "error TIMEOUT"},
  };
  return methods;
}

const MethodInfo* findMethod(const std::string& channel, const std::string& method) {
  for (const auto& info : knownMethods()) {
    if (channel == info.channel && method == info.method) return &info;
  }
  return nullptr;
}

bool isCommandLine(const std::string& line) {
  auto first = line.find_first_not_of(" \t\r\n");
  return first != std::string::npos && line[first] != '#';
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
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string word = words[i];
    // "key = value" and "key =value": the key stands alone, the next word starts with "=".
    if (word.find('=') == std::string::npos && i + 1 < words.size() && words[i + 1][0] == '=') {
      word += words[++i];
      if (word.back() == '=' && i + 1 < words.size()) word += words[++i];
    } else if (!word.empty() && word.back() == '=' && word.find('=') == word.size() - 1 &&
               i + 1 < words.size() && words[i + 1].find('=') == std::string::npos) {
      // "key= value": the value stands alone after the key.
      word += words[++i];
    }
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
  if (name == "history" || name == "exit" || name == "status") {
    if (!rest.empty()) return name + " takes no arguments";
    command.kind = name == "history"  ? Command::Kind::history
                   : name == "status" ? Command::Kind::status
                                      : Command::Kind::exit;
    return command;
  }
  if (name == "report") {
    if (rest.size() > 1) return std::string("report [FILE]");
    command.kind = Command::Kind::report;
    if (!rest.empty()) command.topic = rest[0];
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
  std::string shown = maskSecrets(name);
  if (shown.size() > 40) shown = shown.substr(0, 40) + "...";
  return "unknown command " + shown + " (try help)";
}

}  // namespace tvx::ui
