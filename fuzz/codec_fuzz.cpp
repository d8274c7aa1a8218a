// Fuzz target for the value, method-call and reply decoders. Any input must decode to a value
// or an error without crashing, and a decoded value must re-encode to bytes that decode and
// encode to the same bytes again. A head spliced into a list, or taken off it, without decoding
// the list must agree with decoding it.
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

  const tvx::ValueList* list = value.ok() ? value.value().getIf<tvx::ValueList>() : nullptr;
  tvx::Bytes spliced;
  auto count = tvx::MessageCodec::encodeListWithHeadInto(tvx::Value(7), input, spliced);
  check(count.ok() == (list != nullptr));
  tvx::Bytes rest;
  auto head = tvx::MessageCodec::takeListHead(input, rest);
  check(head.ok() == (list != nullptr && !list->empty()));
  if (list != nullptr) {
    tvx::ValueList whole{tvx::Value(7)};
    whole.insert(whole.end(), list->begin(), list->end());
    auto back = tvx::MessageCodec::decode(spliced);
    check(back.ok() &&
          tvx::MessageCodec::encode(back.value()) == tvx::MessageCodec::encode(tvx::Value(whole)));
    tvx::Bytes again;
    auto seven = tvx::MessageCodec::takeListHead(spliced, again);
    check(seven.ok() && seven.value() == tvx::Value(7));
    auto restored = tvx::MessageCodec::decode(again);
    check(restored.ok() &&
          tvx::MessageCodec::encode(restored.value()) == tvx::MessageCodec::encode(value.value()));
  }
  if (head.ok()) {
    check(tvx::MessageCodec::encode(head.value()) == tvx::MessageCodec::encode((*list)[0]));
    auto tail = tvx::MessageCodec::decode(rest);
    tvx::ValueList expected(list->begin() + 1, list->end());
    check(tail.ok() && tvx::MessageCodec::encode(tail.value()) ==
                           tvx::MessageCodec::encode(tvx::Value(expected)));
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
