#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/job_bless.h"

namespace tvx::testing {

// A blessing that succeeds, or fails with the description the test sets; keeps every call.
// `onBless` runs inside each call (for instance to put the helper file in place).
class FakeJobBless : public JobBless {
 public:
  struct Call {
    JobDomain domain;
    std::string label;
    AuthorizationRef authorization;
    bool referenceWasLive;  // as told by `isLive` at the time of the call
  };

  std::optional<std::string> failure;
  // What jobInstalled answers for every label.
  std::atomic<bool> jobDescriptionPresent{true};
  std::function<void()> onBless;
  std::function<bool(AuthorizationRef)> isLive = [](AuthorizationRef) { return true; };

  bool bless(JobDomain domain, const std::string& label, AuthorizationRef authorization,
             JobBlessError* error) override {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({domain, label, authorization, isLive(authorization)});
    }
    if (failure) {
      if (error != nullptr) error->localizedDescription = *failure;
      return false;
    }
    if (onBless) onBless();
    return true;
  }

  bool jobInstalled(JobDomain, const std::string&) const override {
    return jobDescriptionPresent.load();
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace tvx::testing
