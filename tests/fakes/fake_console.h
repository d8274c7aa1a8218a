#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/console.h"

namespace tvx::testing {

// Keeps the lines written to standard output. Thread-safe.
class FakeConsole : public Console {
 public:
  void writeLine(std::string_view line) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace tvx::testing
