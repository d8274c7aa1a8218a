/*
 * Holds the table of the console's own commands and the parser behind each entry. A parser gets
 * the words after the command's name, checks their number and ranges, and returns a filled Command
 * or a usage text; it carries nothing out. parseCommand finds the entry through findConsoleCommand
 * and calls its parser, while completion takes its words from commandNames. The table is built
 * once and kept, so pointers and string views into it stay valid.
 */
#include "ui_console/console_commands.h"

#include <charconv>
#include <cmath>

#include "channel/vpn_channel_contract.h"

namespace tvx::ui {

namespace {

using Words = std::vector<std::string>;
using Parsed = Result<Command, std::string>;

// Accepts a plain number from 0 to 3600, both ends included, and nothing after it: "5s" stops the
// conversion before the end of the text and is refused. from_chars also reads "inf" and "nan", and
// nan would slip through both range comparisons, hence the isfinite test.
std::optional<double> readSeconds(const std::string& text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) ||
      value < 0 || value > 3600) {
    return std::nullopt;
  }
  return value;
}

// A command of no arguments.
template <typename T>
Parsed noArguments(const Words& rest, const char* name) {
  if (!rest.empty()) return std::string(name) + " takes no arguments";
  // Builds the alternative T in place with its defaults, as these commands carry no data.
  return Parsed(Command(std::in_place_type<T>));
}

// A window-server event of no arguments.
Parsed event(const Words& rest, const char* name) {
  if (!rest.empty()) return std::string(name) + " takes no arguments";
  EventCommand made;
  made.name = name;
  return Parsed(Command(std::move(made)));
}

// Neither the channel nor the method is checked against the contracts, since "call" may address
// any channel; the session's warnings deal with unknown ones. The expectation stays empty until
// parseCommand fills it in.
Parsed parseCall(const Words& rest) {
  if (rest.size() < 2) return std::string("call needs a channel and a method");
  auto pairs = readPairs(Words(rest.begin() + 2, rest.end()));
  if (!pairs.ok()) return pairs.error();
  return Command(CallCommand{rest[0], rest[1], pairs.value(), std::nullopt});
}

Parsed parseQuit(const Words& rest) {
  return event(rest, "quit");
}
Parsed parseReopen(const Words& rest) {
  return event(rest, "reopen");
}
Parsed parseCloseWindows(const Words& rest) {
  return event(rest, "close-windows");
}
Parsed parseOpenUrl(const Words& rest) {
  if (rest.size() > 1) return std::string("open-url takes one link (or none)");
  // An absent link and an empty one differ: `open-url` alone leaves url unset, while `open-url ""`
  // sends an empty link.
  EventCommand event{"open-url", std::nullopt};
  if (!rest.empty()) event.url = rest[0];
  return Command(event);
}
Parsed parseStatus(const Words& rest) {
  return noArguments<StatusCommand>(rest, "status");
}
Parsed parseWatch(const Words& rest) {
  if (rest.size() > 1) return std::string("watch [SECONDS] or watch off");
  WatchCommand watch;
  if (rest.size() == 1 && rest[0] == "off") {
    watch.on = false;
  } else if (rest.size() == 1) {
    auto seconds = readSeconds(rest[0]);
    // readSeconds lets 0 through, so the lower bound is tested here: 0.05 is a valid number of
    // seconds but is refused as a watch interval, which would otherwise ask the app almost without
    // a break.
    if (!seconds || *seconds < 0.1) return std::string("watch: SECONDS from 0.1 to 3600");
    watch.seconds = *seconds;
  }
  return Command(watch);
}
Parsed parseWaitStatus(const Words& rest) {
  // The first word must be exactly true or false. This test comes before rest[0] is read below, so
  // an empty list ends here; without SECONDS the default of the struct, 10, stands.
  if (rest.empty() || rest.size() > 2 || (rest[0] != "true" && rest[0] != "false")) {
    return std::string("wait-status true|false [SECONDS]");
  }
  WaitStatusCommand wait;
  wait.connected = rest[0] == "true";
  if (rest.size() == 2) {
    auto seconds = readSeconds(rest[1]);
    if (!seconds) return std::string("wait-status: SECONDS from 0 to 3600");
    wait.seconds = *seconds;
  }
  return Command(wait);
}
Parsed parseSleep(const Words& rest) {
  // A wrong number of words and a bad number both end as nullopt, so one usage text serves for
  // both.
  auto seconds = rest.size() == 1 ? readSeconds(rest[0]) : std::nullopt;
  if (!seconds) return std::string("sleep SECONDS (0 to 3600)");
  return Command(SleepCommand{*seconds});
}
Parsed parseReport(const Words& rest) {
  if (rest.size() > 1) return std::string("report [FILE]");
  return Command(ReportCommand{rest.empty() ? std::string() : rest[0]});
}
Parsed parseHistory(const Words& rest) {
  return noArguments<HistoryCommand>(rest, "history");
}
// The words after "!": the number, glued to it.
Parsed parseRerun(const Words& rest) {
  if (rest.size() != 1) return std::string("!N repeats line N of the history");
  const std::string& digits = rest[0];
  int number = 0;
  // "12" gives 12. "12x" is refused because the conversion stops early, "-3" because it is not
  // positive, and a number too large for int because from_chars reports it as out of range. The
  // session relies on the result being at least 1 when it subtracts 1 for the index.
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
      number <= 0) {
    return std::string("!N repeats line N of the history");
  }
  return Command(RerunCommand{number});
}
Parsed parseHelp(const Words& rest) {
  if (rest.size() > 1) return std::string("help takes one topic");
  return Command(HelpCommand{rest.empty() ? std::string() : rest[0]});
}
Parsed parseExit(const Words& rest) {
  return noArguments<ExitCommand>(rest, "exit");
}

}  // namespace

// Any word of two or more characters that begins with "!" is taken for !N, digits or not. So !abc
// reaches parseRerun and gets the usage of !N instead of "unknown command", while a lone "!"
// matches nothing.
bool ConsoleCommand::names(std::string_view word) const {
  if (name == "!N") return word.size() > 1 && word[0] == '!';
  return word == name;
}

// Entries are filled by position, in the order of the struct's fields. takesExpectation comes last
// and is false where it is left out, so "call" is the one entry here that accepts "=> ...". The
// order of the entries is also the order in which lookups try them.
const std::vector<ConsoleCommand>& consoleCommands() {
  static const std::vector<ConsoleCommand> commands = [] {
    // The method names in the help texts are taken from the contract, so they follow it if a
    // method is renamed there.
    const std::string status(vpn_channel::kGetStatus.name);
    const std::string switches =
        std::string(vpn_channel::kOn.name) + " and " + std::string(vpn_channel::kOff.name);
    return std::vector<ConsoleCommand>{
        {"call",
         "call CHANNEL METHOD [key=value ...]",
         "any method of any channel",
         {"Sent as given; the console warns first when the app's channels have no such method",
          "or CHANNEL is none of them (the app then answers not implemented)."},
         parseCall,
         true},
        {"quit",
         "quit",
         "the window-server event quit: the app quits, and the console ends once it has gone",
         {"In helper mode the app first has the helper switch the tunnel off (it waits up to",
          "5 s for the helper's answer)."},
         parseQuit},
        {"reopen",
         "reopen",
         "the window-server event reopen: the application icon is clicked",
         {"The app shows its windows again."},
         parseReopen},
        {"close-windows",
         "close-windows",
         "the window-server event close-windows",
         {"The app closes its windows and keeps running."},
         parseCloseWindows},
        {"open-url",
         "open-url [LINK]",
         "a universal link arrives (none: an activity without one)",
         {"The app hands the link to the UI layer, which this console shows as link: ..."},
         parseOpenUrl},
        {"status",
         "status",
         "the app, the mode, the tunnel and since when, the server last set",
         {"The tunnel's state comes from what this console has seen: in packet-tunnel mode from",
          status + ", which status asks; in helper mode, which has no status, from how this",
          "console's " + switches + " were answered. A call answered by the time limit or",
          "interrupted leaves the state unknown."},
         parseStatus},
        {"watch",
         "watch [SECONDS] | watch off",
         "show each change of the tunnel, asking " + status + " every SECONDS (1)",
         {"Packet-tunnel mode only: helper mode has no " + status + "."},
         parseWatch},
        {"wait-status",
         "wait-status true|false [SECONDS]",
         "wait until " + status + " answers so (10 s at most)",
         {"A false that came at the time limit says nothing and is asked again."},
         parseWaitStatus},
        {"sleep", "sleep SECONDS", "wait SECONDS (0 to 3600)", {}, parseSleep},
        {"report",
         "report [FILE]",
         "write the support archive (no token or uid inside) and show its summary",
         {"Default FILE: R/Library/Logs/DiagnosticReports/Tarvenix-DATE.tar under the system",
          "root. The values given as tokens and uids in this session are cut out, and every",
          "file is checked for them before it goes in."},
         parseReport},
        {"history",
         "history",
         "the lines entered so far, masked",
         {"The history lives in memory only."},
         parseHistory},
        {"!N",
         "!N",
         "line N of the history again",
         {"Tokens and uids are asked for again, as for a line recalled with the Up arrow."},
         parseRerun},
        {"help",
         "help [COMMAND]",
         "the commands, or one command or method with its keys and rules",
         {},
         parseHelp},
        {"exit", "exit", "leave the console (Ctrl-D on an empty line too)", {}, parseExit},
    };
  }();
  return commands;
}

const ConsoleCommand* findConsoleCommand(std::string_view word) {
  for (const auto& command : consoleCommands()) {
    if (command.names(word)) return &command;
  }
  return nullptr;
}

// The views point into the contracts and the static table, not into temporaries. parseCommand uses
// the same list to suggest a near name for a misspelt command, so a new table entry is completed
// and suggested without further work.
std::vector<std::string_view> commandNames() {
  std::vector<std::string_view> names;
  for (const auto& method : channelMethods()) names.push_back(method.name());
  for (const auto& command : consoleCommands()) {
    if (command.name != "!N") names.push_back(command.name);
  }
  return names;
}

}  // namespace tvx::ui
