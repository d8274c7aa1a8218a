#include "channel/method_result.h"

namespace tvx {

// Out of line: the answer passes through here once, and GCC, when it inlines the move of an
// optional value into every caller, reports its index as maybe uninitialized.

void MethodResult::success(std::optional<Value> value) {
  onSuccess(value);
}

void MethodResult::error(ChannelError error) {
  onError(std::move(error));
}

void MethodResult::notImplemented() {
  onNotImplemented();
}

}  // namespace tvx
