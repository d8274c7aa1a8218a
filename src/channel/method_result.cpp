#include "channel/method_result.h"

#include <cstdio>

namespace tvx {

bool MethodResult::claim(const char* kind) {
  if (!answered_.exchange(true, std::memory_order_acq_rel)) return true;
  std::fprintf(stderr, "MethodResult: dropping a second answer (%s); a call is answered once\n",
               kind);
  std::fflush(stderr);
  return false;
}

void MethodResult::success(std::optional<Value> value) {
  if (claim("success")) onSuccess(std::move(value));
}

void MethodResult::error(ChannelError error) {
  if (claim("error")) onError(std::move(error));
}

void MethodResult::notImplemented() {
  if (claim("not implemented")) onNotImplemented();
}

}  // namespace tvx
