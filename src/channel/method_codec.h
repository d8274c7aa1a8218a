#pragma once

#include <optional>
#include <variant>

#include "channel/channel_error.h"
#include "channel/message_codec.h"
#include "channel/method_call.h"

namespace tvx {

// The answer a call got: success with an optional value, an error, or not implemented.
struct SuccessReply {
  std::optional<Value> value;  // absent is sent as null
  friend bool operator==(const SuccessReply&, const SuccessReply&) = default;
};
struct NotImplementedReply {
  friend bool operator==(NotImplementedReply, NotImplementedReply) { return true; }
};
using MethodReply = std::variant<SuccessReply, ChannelError, NotImplementedReply>;

// Envelopes of method calls and their replies, built on MessageCodec.
//
// A call is the method name (text) then the arguments (one value; null when absent). A success
// reply is the byte 0 then the value; an error reply is the byte 1 then code, message (text or
// null) and details (any value), with a fourth value accepted and ignored; the not-implemented
// reply has zero bytes. Null decodes as absent, for arguments, values, messages and details.
class MethodCodec {
 public:
  static Bytes encodeCall(const MethodCall& call);
  static Result<MethodCall, DecodeError> decodeCall(ByteView message);

  static Bytes encodeSuccess(const std::optional<Value>& value);
  static Bytes encodeError(const ChannelError& error);
  static Bytes encodeNotImplemented() { return {}; }
  static Bytes encodeReply(const MethodReply& reply);
  static Result<MethodReply, DecodeError> decodeReply(ByteView message);
};

}  // namespace tvx
