#pragma once

#include <optional>
#include <string>

#include "channel/channel_error.h"
#include "channel/value.h"

namespace tvx {

class PendingCall;

// The answer of one MethodCall: success with an optional value, an error, or the not-implemented
// reply. A result has one owner at a time (a handler receives it as std::unique_ptr) and is
// answered at most once: by its owner, or, where a callee's completion and a timer may both want
// to answer from two threads, through the PendingCall that owns it, whose atomic `replied` lets
// one of them through. The public entries forward to the protected hooks and check nothing
// themselves: the channel's own result sends the first answer and drops any later one with a
// line on standard error (MethodChannel), and a test's result records every answer it is given.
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

 protected:
  friend class PendingCall;

  // The room this result keeps for the pending call that will own it when its call waits (see
  // PendingCall::make), or null when it keeps none. A result that keeps one is freed through
  // that call's references once the call waits.
  virtual PendingCall* embeddedPendingCall() noexcept { return nullptr; }

  virtual void onSuccess(const std::optional<Value>& value) = 0;
  virtual void onError(ChannelError error) = 0;
  virtual void onNotImplemented() = 0;
};

}  // namespace tvx
