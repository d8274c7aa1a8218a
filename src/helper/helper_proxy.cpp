#include "helper/helper_proxy.h"

#include <cstddef>
#include <type_traits>
#include <utility>

#include "channel/message_codec.h"
#include "helper/helper_operations.h"

namespace tvx {

namespace {

// Where the encoding of one argument, starting at `start`, ends.
std::size_t argumentEnd(const std::string& text, std::size_t start) {
  return MessageCodec::encodedTextEnd(text, start);
}
template <typename Scalar>  // a flag or a number, which the value holds inline
std::size_t argumentEnd(Scalar scalar, std::size_t start) {
  return MessageCodec::encodedEnd(Value(scalar), start);
}
void appendArgument(const std::string& text, Bytes& out) {
  MessageCodec::encodeTextInto(text, out);
}
template <typename Scalar>
void appendArgument(Scalar scalar, Bytes& out) {
  MessageCodec::encodeInto(Value(scalar), out);
}

// The encoded body [operation, arguments...] of one message, written straight from the
// arguments: the bytes that MessageCodec::encode of the list of their values would give.
template <typename... Arguments>
Bytes message(std::string_view operation, const Arguments&... arguments) {
  constexpr std::size_t count = 1 + sizeof...(arguments);
  std::size_t end =
      MessageCodec::encodedTextEnd(operation, MessageCodec::encodedListStartEnd(count, 0));
  ((end = argumentEnd(arguments, end)), ...);
  Bytes out;
  out.reserve(end);
  MessageCodec::encodeListStartInto(count, out);
  MessageCodec::encodeTextInto(operation, out);
  (appendArgument(arguments, out), ...);
  return out;
}

// A text or null reply value; false for any other type.
bool readOptionalText(const Value& value, std::optional<std::string>& out) {
  if (value.isNull()) {
    out.reset();
    return true;
  }
  if (const auto* s = value.getIf<std::string>()) {
    out = *s;
    return true;
  }
  return false;
}

}  // namespace

HelperProxy::HelperProxy(std::shared_ptr<XpcRemoteObject> remote, XpcErrorHandler errorHandler)
    : remote_(std::move(remote)),
      errorHandler_(std::make_shared<const XpcErrorHandler>(std::move(errorHandler))) {}

template <typename Decoder>
void HelperProxy::send(Bytes encoded, Decoder onReply) {
  if constexpr (std::is_same_v<Decoder, std::nullptr_t>) {
    remote_->send(std::move(encoded), nullptr);
  } else {
    // The transport runs the handler at most once: the decoder (holding the completion) needs no
    // flag of its own.
    remote_->send(std::move(encoded), [onReply = std::move(onReply), onError = errorHandler_](
                                          std::vector<std::uint8_t> reply) mutable {
      auto decoded = MessageCodec::decode(reply);
      const ValueList* values = decoded ? decoded.value().getIf<ValueList>() : nullptr;
      if (values != nullptr && onReply(*values)) return;
      if (*onError) {
        (*onError)(XpcError{XpcErrorKind::replyInvalid, std::string(kInvalidReplyDescription)});
      }
    });
  }
}

void HelperProxy::sendDone(Bytes encoded, Done completion) {
  send(std::move(encoded), [completion = std::move(completion)](const ValueList& v) mutable {
    if (!v.empty()) return false;
    if (completion) std::move(completion).run();
    return true;
  });
}

void HelperProxy::exitHelper() {
  send(message(HelperOperations::exitHelper), nullptr);
}

void HelperProxy::getVersionWithCompletion(VersionReply completion) {
  send(message(HelperOperations::getVersion),
       [completion = std::move(completion)](const ValueList& v) mutable {
         std::optional<std::string> version, build;
         if (v.size() != 2 || !readOptionalText(v[0], version) || !readOptionalText(v[1], build)) {
           return false;
         }
         if (completion) std::move(completion).run(std::move(version), std::move(build));
         return true;
       });
}

void HelperProxy::access(const std::string& path, AccessReply completion) {
  send(message(HelperOperations::access, path),
       [completion = std::move(completion)](const ValueList& v) mutable {
         std::optional<std::string> code, name;
         if (v.size() != 3 || !v[0].is<bool>() || !readOptionalText(v[1], code) ||
             !readOptionalText(v[2], name)) {
           return false;
         }
         if (completion) {
           std::move(completion).run(*v[0].getIf<bool>(), std::move(code), std::move(name));
         }
         return true;
       });
}

void HelperProxy::tunnelInit(const std::string& path, const std::string& deviceApp,
                             const std::string& deviceName, const std::string& deviceBrand,
                             const std::string& deviceModel, const std::string& deviceOsVersion,
                             Done completion) {
  sendDone(message(HelperOperations::tunnelInit, path, deviceApp, deviceName, deviceBrand,
                   deviceModel, deviceOsVersion),
           std::move(completion));
}

void HelperProxy::getTunnelVersion(const std::string& path, TextReply completion) {
  send(message(HelperOperations::getTunnelVersion, path),
       [completion = std::move(completion)](const ValueList& v) mutable {
         if (v.size() != 1 || !v[0].is<std::string>()) return false;
         if (completion) std::move(completion).run(*v[0].getIf<std::string>());
         return true;
       });
}

void HelperProxy::iosOn(const std::string& path, const std::string& tlsMode,
                        const std::string& dnsMode, bool useProxy, Done completion) {
  sendDone(message(HelperOperations::iosOn, path, tlsMode, dnsMode, useProxy),
           std::move(completion));
}

void HelperProxy::iosOff(const std::string& path, Done completion) {
  sendDone(message(HelperOperations::iosOff, path), std::move(completion));
}

void HelperProxy::setHive(const std::string& path, const std::string& ip, const std::string& port,
                          const std::string& hive, const std::string& dnsProtocol,
                          const std::string& uploadSpeedLimit,
                          const std::string& downloadSpeedLimit, const std::string& ipv6Enable,
                          Done completion) {
  sendDone(message(HelperOperations::setHive, path, ip, port, hive, dnsProtocol, uploadSpeedLimit,
                   downloadSpeedLimit, ipv6Enable),
           std::move(completion));
}

void HelperProxy::setToken(const std::string& path, const std::string& app, const std::string& uid,
                           const std::string& token, const std::string& device,
                           const std::string& version, Done completion) {
  sendDone(message(HelperOperations::setToken, path, app, uid, token, device, version),
           std::move(completion));
}

void HelperProxy::setForce(const std::string& path, const std::string& state, Done completion) {
  sendDone(message(HelperOperations::setForce, path, state), std::move(completion));
}

void HelperProxy::setRule(const std::string& path, const std::string& rules, Done completion) {
  sendDone(message(HelperOperations::setRule, path, rules), std::move(completion));
}

void HelperProxy::inAppUpdateWithPath(const std::string& installerPath, std::int32_t processID,
                                      UpdateReply reply) {
  send(message(HelperOperations::inAppUpdate, installerPath, processID),
       [reply = std::move(reply)](const ValueList& v) mutable {
         std::optional<std::string> error;
         if (v.size() != 1 || !readOptionalText(v[0], error)) return false;
         if (reply) std::move(reply).run(std::move(error));
         return true;
       });
}

}  // namespace tvx
