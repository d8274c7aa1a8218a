#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "channel/result.h"
#include "ui_console/channel_methods.h"

namespace tvx::ui {

// The deep-link plugin's channel, on which the app hands universal links to the UI layer.
inline constexpr const char* kDeepLinkChannel = "com.tarvenix.plugins/deep_link";

// What a step expects of the reply to its call ("=> ..." after the call).
struct Expectation {
  enum class Kind { ok, null, isTrue, isFalse, text, error, notImplemented };
  Kind kind;
  std::string detail;  // the text, or the error code
  friend bool operator==(const Expectation&, const Expectation&) = default;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A method of one of the app's channels, or of any channel with "call".
struct CallCommand {
  std::string channel;
  std::string method;
  Pairs arguments;  // in the order given
  std::optional<Expectation> expectation;

  // The method in the app's contracts, or nullptr (a name the channel does not have, or a
  // channel that is not the app's).
  const ChannelMethod* known() const { return findMethod(channel, method); }
  // The value given for `key`, or nullptr.
  const std::string* argument(std::string_view key) const;
  friend bool operator==(const CallCommand&, const CallCommand&) = default;
};

// A window-server event: its name on the wire, and the link of open-url (absent: an activity
// that carries none).
struct EventCommand {
  std::string name;
  std::optional<std::string> url;
  friend bool operator==(const EventCommand&, const EventCommand&) = default;
};

struct HelpCommand {
  std::string topic;  // empty: everything
  friend bool operator==(const HelpCommand&, const HelpCommand&) = default;
};

struct HistoryCommand {
  friend bool operator==(const HistoryCommand&, const HistoryCommand&) = default;
};

// !N: the line numbered N in the history, again.
struct RerunCommand {
  int number = 0;
  friend bool operator==(const RerunCommand&, const RerunCommand&) = default;
};

// watch [SECONDS] | watch off
struct WatchCommand {
  bool on = true;
  double seconds = 1;
  friend bool operator==(const WatchCommand&, const WatchCommand&) = default;
};

// wait-status true|false [SECONDS]
struct WaitStatusCommand {
  bool connected = true;
  double seconds = 10;
  friend bool operator==(const WaitStatusCommand&, const WaitStatusCommand&) = default;
};

struct SleepCommand {
  double seconds = 0;
  friend bool operator==(const SleepCommand&, const SleepCommand&) = default;
};

// What the console knows of the app and the tunnel.
struct StatusCommand {
  friend bool operator==(const StatusCommand&, const StatusCommand&) = default;
};

// The support archive, to `file` (empty: the default place).
struct ReportCommand {
  std::string file;
  friend bool operator==(const ReportCommand&, const ReportCommand&) = default;
};

struct ExitCommand {
  friend bool operator==(const ExitCommand&, const ExitCommand&) = default;
};

// One line of the console, parsed.
using Command =
    std::variant<CallCommand, EventCommand, HelpCommand, HistoryCommand, RerunCommand, WatchCommand,
                 WaitStatusCommand, SleepCommand, StatusCommand, ReportCommand, ExitCommand>;

// Splits a line into words: blanks separate words; double or single quotes group (a backslash
// inside double quotes escapes the next character). Fails on an unterminated quote.
Result<std::vector<std::string>, std::string> splitWords(const std::string& line);

// The pairs of a call from the words after its method. A pair may be written key=value,
// key = value, key= value or key =value. Errors never repeat a value that may be a secret.
Result<Pairs, std::string> readPairs(const std::vector<std::string>& words);

// Parses one line: a method of the app's channels (with its pairs), or a console command
// (console_commands.h). Blank lines and lines starting with "#" are not commands: the caller
// skips them. Errors never repeat the line's values (they may be secrets).
Result<Command, std::string> parseCommand(const std::string& line);

// Whether a line is a command at all (not blank, not a "#" comment).
bool isCommandLine(const std::string& line);

}  // namespace tvx::ui
