#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/dynamic_loader.h"
#include "platform/process_info.h"

namespace tvx::testing {

// A loader whose pending error the test sets; reading it clears it, as dlerror does.
class FakeDynamicLoader : public DynamicLoader {
 public:
  std::optional<std::string> pendingError() override {
    std::lock_guard lock(mutex_);
    auto error = std::move(pending_);
    pending_.reset();
    return error;
  }
  void setPending(std::string error) {
    std::lock_guard lock(mutex_);
    pending_ = std::move(error);
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> pending_;
};

class FakeProcessInfo : public ProcessInfo {
 public:
  std::int32_t processIdentifier() const override { return pid; }
  std::int32_t pid = 4242;
};

}  // namespace tvx::testing
