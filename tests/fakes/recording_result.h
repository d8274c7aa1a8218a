#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "channel/method_codec.h"
#include "channel/method_result.h"

namespace tvx::testing {

// A MethodResult that keeps what it was answered with. Thread-safe.
class RecordingResult : public MethodResult {
 public:
  // Every answer delivered (the base drops all but the first).
  std::vector<MethodReply> replies() const {
    std::lock_guard lock(mutex_);
    return replies_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return replies_.size();
  }
  // The one answer; nullopt when there is none.
  std::optional<MethodReply> reply() const {
    std::lock_guard lock(mutex_);
    if (replies_.empty()) return std::nullopt;
    return replies_.front();
  }

 protected:
  void onSuccess(std::optional<Value> value) override { record(SuccessReply{std::move(value)}); }
  void onError(ChannelError error) override { record(std::move(error)); }
  void onNotImplemented() override { record(NotImplementedReply{}); }

 private:
  void record(MethodReply reply) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(reply));
  }

  mutable std::mutex mutex_;
  std::vector<MethodReply> replies_;
};

}  // namespace tvx::testing
