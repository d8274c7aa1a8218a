#pragma once

#include <memory>

#include "channel/method_call.h"
#include "channel/method_result.h"

namespace tvx {

// A channel handler: receives every call of its channel on the main thread, with the call's
// result to own, and answers that result exactly once, then or later, from any thread.
class MethodCallDelegate {
 public:
  virtual ~MethodCallDelegate() = default;
  virtual void handleMethodCall(const MethodCall& call, std::unique_ptr<MethodResult> result) = 0;
};

}  // namespace tvx
