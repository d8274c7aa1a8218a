#pragma once

#include <mutex>
#include <optional>

#include "platform/xpc_remote_object.h"

namespace tvx {

// Keeps the last error that a proxy's error handler received; one per connect. Shared between
// connect (caller's thread) and the error handler (the connection's queue). Thread-safe.
class ErrorHolder {
 public:
  void store(const XpcError& error) {
    std::lock_guard lock(mutex_);
    error_ = error;
  }
  std::optional<XpcError> last() const {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<XpcError> error_;
};

}  // namespace tvx
