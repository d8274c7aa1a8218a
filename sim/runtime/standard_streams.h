#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/append_line.h"

namespace tvx::sim {

// Standard output and standard error as the simulated system writes them: whole lines, each
// with one write call, so that lines of several threads never interleave. They are whatever the
// process was given until sendToFile() succeeds; from then on both go to that file, which
// rotates as the system's logs do: a line that would take it past its limit first moves it to
// FILE.1 (replacing the previous one) and both streams to a new FILE; a line cut short by a
// full disk is cut off again. Process-wide; any thread.
class StandardStreams {
 public:
  // Appends standard output and standard error to `file` from now on (created with mode 0644,
  // and its folder, when missing), never through a link there; rotates at `rotateAt` bytes
  // (0: never). The reason when it cannot; the streams then stay as they were.
  static std::optional<std::string> sendToFile(const std::filesystem::path& file,
                                               std::uint64_t rotateAt = kLogRotateAt);

  // Writes `lines` (ending with a line feed) on `fd`, STDOUT_FILENO or STDERR_FILENO, with one
  // write call, rotating the file first when needed. False when it could not be written.
  static bool write(int fd, std::string_view lines);
};

}  // namespace tvx::sim
