#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "channel/result.h"
#include "ui_console/command.h"

namespace tvx::ui {

// The console's own commands, each declared once: its name, how it is written, what it does,
// and its parser. Parsing, completion and "help" all come from this table; the calls of the
// app's channels come from the channels' contracts (channel_methods.h).
struct ConsoleCommand {
  // As typed. A name ending in "N" (!N) is a prefix followed by a number.
  std::string name;
  std::string usage;
  // One line for the list, then the lines "help NAME" adds.
  std::string summary;
  std::vector<std::string> details;
  // Parses the words after the name.
  Result<Command, std::string> (*parse)(const std::vector<std::string>& rest);
  // Whether a line of it may end with "=> ..." (the calls).
  bool takesExpectation = false;

  // Whether `word` names this command (for !N: "!" and digits).
  bool names(std::string_view word) const;
};

// Every console command, in the order "help" lists them.
const std::vector<ConsoleCommand>& consoleCommands();

// The command that `word` names, or nullptr.
const ConsoleCommand* findConsoleCommand(std::string_view word);

// Every name a line can start with: the methods of the app's channels, then the console's
// commands (!N left out: it is no word to complete).
std::vector<std::string_view> commandNames();

}  // namespace tvx::ui
