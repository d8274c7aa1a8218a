#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "channel/method_codec.h"
#include "channel/method_result.h"

namespace tvx::testing {

// Keeps what a call was answered with. result() makes the MethodResult to hand to the code under
// test; every attempt to answer that result is kept here, in order, since the result lets every
// answer through (only the channel's own result drops a second one). So count() above one shows
// a call answered twice, whichever guard failed to stop it. Thread-safe; the record outlives the
// results made from it.
class RecordingResult {
 public:
  std::unique_ptr<MethodResult> result() { return std::make_unique<Recorder>(record_); }

  // Every answer given, in order.
  std::vector<MethodReply> replies() const {
    std::lock_guard lock(record_->mutex);
    return record_->replies;
  }
  // How often an answer was given: 1 for a call answered once.
  std::size_t count() const {
    std::lock_guard lock(record_->mutex);
    return record_->replies.size();
  }
  // The first answer; nullopt when there is none.
  std::optional<MethodReply> reply() const {
    std::lock_guard lock(record_->mutex);
    if (record_->replies.empty()) return std::nullopt;
    return record_->replies.front();
  }
  bool answered() const { return count() > 0; }

 private:
  struct Record {
    mutable std::mutex mutex;
    std::vector<MethodReply> replies;
  };
  class Recorder : public MethodResult {
   public:
    explicit Recorder(std::shared_ptr<Record> record) : record_(std::move(record)) {}

   protected:
    void onSuccess(const std::optional<Value>& value) override { add(SuccessReply{value}); }
    void onError(ChannelError error) override { add(std::move(error)); }
    void onNotImplemented() override { add(NotImplementedReply{}); }

   private:
    void add(MethodReply reply) {
      std::lock_guard lock(record_->mutex);
      record_->replies.push_back(std::move(reply));
    }
    std::shared_ptr<Record> record_;
  };

  std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

}  // namespace tvx::testing
