#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system_log.h"

namespace tvx::testing {

// Keeps the entries written to the system log. Thread-safe.
class FakeSystemLog : public SystemLog {
 public:
  void write(std::string_view entry) override {
    std::lock_guard lock(mutex_);
    entries_.emplace_back(entry);
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

}  // namespace tvx::testing
