#pragma once

#include <unistd.h>

#include <string>
#include <string_view>

#include "platform/console.h"
#include "runtime/log_text.h"
#include "runtime/standard_streams.h"

namespace tvx::sim {

// Standard output, one whole line at a time, written at once. Control characters in a line are
// escaped (appendEscaped), so that a value the host prints can never start a line of its own.
class StdoutConsole : public Console {
 public:
  void writeLine(std::string_view text) override {
    std::string line;
    appendEscaped(line, text);
    line += '\n';
    StandardStreams::write(STDOUT_FILENO, line);
  }
};

}  // namespace tvx::sim
