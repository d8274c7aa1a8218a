#pragma once

#include <cstdio>
#include <mutex>
#include <string_view>

#include "platform/console.h"

namespace tvx::sim {

// Standard output, one whole line at a time, flushed as written.
class StdoutConsole : public Console {
 public:
  void writeLine(std::string_view line) override {
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

}  // namespace tvx::sim
