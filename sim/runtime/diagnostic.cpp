/*
 * Stamps a message with time, process and thread, escapes it, and hands it to StandardStreams as
 * one string.
 */
#include "runtime/diagnostic.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "runtime/log_text.h"
#include "runtime/standard_streams.h"

namespace tvx::sim {

std::string diagnosticLine(std::string_view message) {
  std::string line = localTimeText(std::chrono::system_clock::now());
  line += ' ';
  line += program_invocation_short_name;
  line += '[' + std::to_string(::getpid()) + ':' + std::to_string(::gettid()) + "] ";
  appendEscaped(line, message);
  return line;
}

void diagnostic(std::string_view message) {
  // The line feed is added after the escaping, which would otherwise write it as "\n".
  std::string line = diagnosticLine(message) + '\n';
  StandardStreams::write(STDERR_FILENO, line);
}

}  // namespace tvx::sim
