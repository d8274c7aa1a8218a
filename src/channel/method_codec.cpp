#include "channel/method_codec.h"

namespace tvx {

namespace {

std::optional<Value> absentIfNull(Value value) {
  if (value.isNull()) return std::nullopt;
  return value;
}

}  // namespace

Bytes MethodCodec::encodeCall(const MethodCall& call) {
  Bytes out;
  out.reserve(128);
  MessageCodec::encodeInto(Value(call.method), out);
  MessageCodec::encodeInto(call.arguments.value_or(Value()), out);
  return out;
}

Result<MethodCall, DecodeError> MethodCodec::decodeCall(ByteView message) {
  ValueReader reader(message);
  auto name = reader.read();
  if (!name.ok()) return name.error();
  const auto* method = name.value().getIf<std::string>();
  if (method == nullptr) return DecodeError{DecodeErrorKind::wrongShape, 0};
  auto arguments = reader.read();
  if (!arguments.ok()) return arguments.error();
  if (!reader.atEnd()) return DecodeError{DecodeErrorKind::trailingBytes, reader.offset()};
  return MethodCall{*method, absentIfNull(std::move(arguments).value())};
}

Bytes MethodCodec::encodeSuccess(const std::optional<Value>& value) {
  Bytes out{0};
  MessageCodec::encodeInto(value.value_or(Value()), out);
  return out;
}

Bytes MethodCodec::encodeError(const ChannelError& error) {
  Bytes out{1};
  MessageCodec::encodeInto(Value(error.code), out);
  MessageCodec::encodeInto(error.message ? Value(*error.message) : Value(), out);
  MessageCodec::encodeInto(error.details.value_or(Value()), out);
  return out;
}

Bytes MethodCodec::encodeReply(const MethodReply& reply) {
  if (const auto* success = std::get_if<SuccessReply>(&reply)) return encodeSuccess(success->value);
  if (const auto* error = std::get_if<ChannelError>(&reply)) return encodeError(*error);
  return encodeNotImplemented();
}

Result<MethodReply, DecodeError> MethodCodec::decodeReply(ByteView message) {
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
    auto ignored = reader.read();
    if (!ignored.ok()) return ignored.error();
    if (!reader.atEnd()) return DecodeError{DecodeErrorKind::trailingBytes, reader.offset()};
  }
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
