#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "channel/binary_messenger.h"
#include "channel/method_call_delegate.h"
#include "channel/method_codec.h"
#include "channel/method_result.h"

namespace tvx {

using MethodCallHandler =
    std::function<void(const MethodCall& call, std::unique_ptr<MethodResult> result)>;
// Receives the UI layer's answer to a call made by the host; runs once, on any thread.
using MethodReplyHandler = OnceCallback<void(MethodReply reply)>;

// A named two-way channel over a messenger, speaking the method codec. The messenger must
// outlive the channel's handler.
class MethodChannel {
 public:
  MethodChannel(std::string name, BinaryMessenger& messenger)
      : name_(std::move(name)), messenger_(&messenger) {}

  const std::string& name() const { return name_; }
  BinaryMessenger& messenger() const { return *messenger_; }

  // Every call on this channel goes to `handler`, on the main thread, with a result that sends
  // the first answer given to it and drops any later one with a line on standard error. A
  // message that is not a method call gets the not-implemented reply and one line on standard
  // error.
  void setMethodCallHandler(MethodCallHandler handler) const;
  // The same with `delegate` as the handler, called without a handler in between; the channel's
  // messenger holds it.
  void setMethodCallDelegate(std::shared_ptr<MethodCallDelegate> delegate) const;

  // Calls `method` on the UI layer; `onReply` (optional) receives its answer, from any thread.
  // An answer that does not decode arrives as not implemented.
  void invokeMethod(const std::string& method, std::optional<Value> arguments,
                    MethodReplyHandler onReply = nullptr) const;

 private:
  std::string name_;
  BinaryMessenger* messenger_;
};

}  // namespace tvx
