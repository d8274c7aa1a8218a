#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "channel/result.h"

namespace tvx::ui {

inline constexpr const char* kVpnChannel = "com.tarvenix.app/vpn";
inline constexpr const char* kUpdateChannel = "com.tarvenix.app/inAppUpdate";
// The deep-link plugin's channel, on which the app hands universal links to the UI layer.
inline constexpr const char* kDeepLinkChannel = "com.tarvenix.plugins/deep_link";

// What a step expects of the reply to its call ("=> ..." after the call).
struct Expectation {
  enum class Kind { ok, null, isTrue, isFalse, text, error, notImplemented };
  Kind kind;
  std::string detail;  // the text, or the error code
  friend bool operator==(const Expectation&, const Expectation&) = default;
};

// One line of the console, parsed.
struct Command {
  enum class Kind {
    call,        // a method of one of the app's channels
    event,       // a window-server event
    help,        // help [command]
    history,     // the lines entered so far
    rerun,       // !N: the line number N of the history again
    watch,       // watch [SECONDS] | watch off
    waitStatus,  // wait-status true|false [SECONDS]
    sleep,       // sleep SECONDS
    status,      // what the console knows of the app and the tunnel
    report,      // report [FILE]: the support archive
    exit,        // leave the console
  };

  Kind kind = Kind::help;
  // call
  std::string channel;
  std::string method;
  std::vector<std::pair<std::string, std::string>> arguments;  // in the order given
  std::optional<Expectation> expectation;
  // event: its name on the wire, and the link of open-url (absent: an activity with none)
  std::string event;
  std::optional<std::string> url;
  // help: the topic; report: the archive's path (empty: the default); rerun: the history number
  std::string topic;
  int number = 0;
  // watch, wait-status, sleep
  bool flag = false;
  double seconds = 0;

  friend bool operator==(const Command&, const Command&) = default;
};

// A method a person can call, with the argument keys the app reads.
struct MethodInfo {
  const char* channel;
  const char* method;
  std::vector<const char*> keys;
  const char* summary;
  // Keys without which the app sends nothing on (a setting call still answers).
  std::vector<const char*> required = {};
  // The app's own time limit for the answer, and what it answers when the limit passes first
  // (zero: the method answers without waiting for anyone).
  std::chrono::milliseconds timeLimit = std::chrono::milliseconds(0);
  const char* limitAnswer = "";
  // Said by "help METHOD" under the keys.
  std::vector<const char*> notes = {};
};

// Every method of both of the app's channels, in the order the help lists them.
const std::vector<MethodInfo>& knownMethods();

// The method of `channel` named `method`, or nullptr.
const MethodInfo* findMethod(const std::string& channel, const std::string& method);

// Splits a line into words: blanks separate words; double or single quotes group (a backslash
// inside double quotes escapes the next character). Fails on an unterminated quote.
Result<std::vector<std::string>, std::string> splitWords(const std::string& line);

// Parses one line. Blank lines and lines starting with "#" are not commands: the caller skips
// them. A pair may be written key=value, key = value, key= value or key =value. Errors never
// repeat the line's values (they may be secrets).
Result<Command, std::string> parseCommand(const std::string& line);

// Whether a line is a command at all (not blank, not a "#" comment).
bool isCommandLine(const std::string& line);

}  // namespace tvx::ui
