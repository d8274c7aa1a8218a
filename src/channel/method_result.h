#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "channel/channel_error.h"
#include "channel/value.h"

namespace tvx {

// The one-shot answer of a MethodCall. Any thread may answer it; only the first answer is
// delivered. A second answer is dropped with one line on standard error and never sent.
class MethodResult {
 public:
  virtual ~MethodResult() = default;

  void success(std::optional<Value> value = std::nullopt);
  void success(bool value) { success(std::optional<Value>(Value(value))); }
  void success(std::string text) { success(std::optional<Value>(Value(std::move(text)))); }
  void success(const char* text) { success(std::string(text)); }
  void error(ChannelError error);
  void error(std::string code, std::optional<std::string> message,
             std::optional<Value> details = std::nullopt) {
    error(ChannelError{std::move(code), std::move(message), std::move(details)});
  }
  void notImplemented();

  // Whether an answer has been given.
  bool answered() const { return answered_.load(std::memory_order_acquire); }

 protected:
  // Deliver the answer. Each runs at most once per result, and only one of them runs.
  virtual void onSuccess(std::optional<Value> value) = 0;
  virtual void onError(ChannelError error) = 0;
  virtual void onNotImplemented() = 0;

 private:
  bool claim(const char* kind);

  std::atomic<bool> answered_{false};
};

}  // namespace tvx
