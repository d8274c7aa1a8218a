#pragma once

#include <string_view>

namespace tvx {

// The process's standard output, for the host's own diagnostic lines and "print". Each line is
// written whole and flushed at once. Any thread.
class Console {
 public:
  virtual ~Console() = default;
  // Writes `line` followed by one line feed.
  virtual void writeLine(std::string_view line) = 0;
};

}  // namespace tvx
