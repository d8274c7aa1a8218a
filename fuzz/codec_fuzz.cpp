// Fuzz target for the value, method-call and reply decoders. Any input must decode to a value
// or an error without crashing, and a decoded value must re-encode to bytes that decode and
// encode to the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "channel/message_codec.h"
#include "channel/method_codec.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tvx::ByteView input(data, size);

  auto value = tvx::MessageCodec::decode(input);
  if (value.ok()) {
    tvx::Bytes once = tvx::MessageCodec::encode(value.value());
    auto again = tvx::MessageCodec::decode(once);
    check(again.ok());
    check(tvx::MessageCodec::encode(again.value()) == once);
  }

  auto call = tvx::MethodCodec::decodeCall(input);
  if (call.ok()) {
    auto again = tvx::MethodCodec::decodeCall(tvx::MethodCodec::encodeCall(call.value()));
    check(again.ok() && again.value().method == call.value().method);
  }

  auto reply = tvx::MethodCodec::decodeReply(input);
  if (reply.ok()) {
    check(tvx::MethodCodec::decodeReply(tvx::MethodCodec::encodeReply(reply.value())).ok());
  }
  return 0;
}
