/*
 * Translates method calls and replies to bytes and back, leaving the values themselves to
 * MessageCodec and ValueReader. Encoders append to one buffer in wire order; decoders read in that
 * same order and return the first read error as it is. A decoder that opens a reader succeeds only
 * once the reader is at its end, so surplus bytes fail the message.
 */
#include "channel/method_codec.h"

namespace tvx {

namespace {

// A Value holding null comes back as nullopt, so a call made with an explicit null argument does
// not equal its decoded copy.
std::optional<Value> absentIfNull(Value value) {
  if (value.isNull()) return std::nullopt;
  return value;
}

}  // namespace

namespace {

const Value kNullValue;

// The value to encode for an optional one: null when absent (no copy either way).
const Value& orNull(const std::optional<Value>& value) {
  // Both arms are const lvalues, so this yields a reference and no temporary; it must not outlive
  // the optional.
  return value ? *value : kNullValue;
}

}  // namespace

Bytes MethodCodec::encodeCall(const MethodCall& call) {
  Bytes out;
  MessageCodec::encodeTextThenValueInto(call.method, orNull(call.arguments), out);
  return out;
}

Result<MethodCall, DecodeError> MethodCodec::decodeCall(ByteView message) {
  ValueReader reader(message);
  auto name = reader.read();
  if (!name.ok()) return name.error();
  auto* method = name.value().getIf<std::string>();
  if (method == nullptr) return DecodeError{DecodeErrorKind::wrongShape, 0};
  auto arguments = reader.read();
  if (!arguments.ok()) return arguments.error();
  if (!reader.atEnd()) return DecodeError{DecodeErrorKind::trailingBytes, reader.offset()};
  return MethodCall{std::move(*method), absentIfNull(std::move(arguments).value())};
}

Bytes MethodCodec::encodeSuccess(const std::optional<Value>& value) {
  Bytes out;
  // The value starts at offset 1, behind the envelope byte, so its end is the size of the whole
  // reply.
  out.reserve(MessageCodec::encodedEnd(orNull(value), 1));
  out.push_back(0);
  MessageCodec::encodeInto(orNull(value), out);
  return out;
}

Bytes MethodCodec::encodeError(const ChannelError& error) {
  Bytes out{1};
  MessageCodec::encodeTextInto(error.code, out);
  if (error.message) {
    MessageCodec::encodeTextInto(*error.message, out);
  } else {
    MessageCodec::encodeInto(kNullValue, out);
  }
  MessageCodec::encodeInto(orNull(error.details), out);
  return out;
}

Bytes MethodCodec::encodeReply(const MethodReply& reply) {
  if (const auto* success = std::get_if<SuccessReply>(&reply)) return encodeSuccess(success->value);
  if (const auto* error = std::get_if<ChannelError>(&reply)) return encodeError(*error);
  return encodeNotImplemented();
}

Result<MethodReply, DecodeError> MethodCodec::decodeReply(ByteView message) {
  // Tested before readByte, since an empty reply is a valid answer and not a truncated one.
  if (message.empty()) return MethodReply{NotImplementedReply{}};
  ValueReader reader(message);
  auto envelope = reader.readByte();
  if (!envelope.ok()) return envelope.error();
  if (envelope.value() == 0) {
    auto value = reader.read();
    if (!value.ok()) return value.error();
    if (!reader.atEnd()) return DecodeError{DecodeErrorKind::trailingBytes, reader.offset()};
    return MethodReply{SuccessReply{absentIfNull(std::move(value).value())}};
  }
  if (envelope.value() != 1) return DecodeError{DecodeErrorKind::wrongShape, 0};

  auto code = reader.read();
  if (!code.ok()) return code.error();
  auto text = reader.read();
  if (!text.ok()) return text.error();
  auto details = reader.read();
  if (!details.ok()) return details.error();
  if (!reader.atEnd()) {
    // Read only to move past it: a malformed fourth value still fails the reply, and a fifth
    // counts as trailing bytes.
    auto ignored = reader.read();
    if (!ignored.ok()) return ignored.error();
    if (!reader.atEnd()) return DecodeError{DecodeErrorKind::trailingBytes, reader.offset()};
  }
  // Shapes are checked after all the reads, so a truncated reply reports its read error even when
  // the code is not text.
  const auto* codeText = code.value().getIf<std::string>();
  if (codeText == nullptr) return DecodeError{DecodeErrorKind::wrongShape, 1};
  ChannelError error{*codeText, std::nullopt, absentIfNull(std::move(details).value())};
  if (const auto* messageText = text.value().getIf<std::string>()) {
    error.message = *messageText;
  } else if (!text.value().isNull()) {
    return DecodeError{DecodeErrorKind::wrongShape, 1};
  }
  return MethodReply{std::move(error)};
}

}  // namespace tvx
