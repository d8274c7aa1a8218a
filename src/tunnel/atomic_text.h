#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tvx {

// An optional text whose every read and write is indivisible. Any thread.
class AtomicText {
 public:
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(std::optional<std::string> value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Stores `value` only when no text is held, in the same indivisible step.
  void setIfAbsent(const std::string& value) {
    std::lock_guard lock(mutex_);
    if (!value_) value_ = value;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> value_;
};

}  // namespace tvx
