#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "channel/message_codec.h"
#include "channel/value.h"
#include "helper/helper_operations.h"
#include "helper/tvx_helper_protocol.h"
#include "platform/xpc_remote_object.h"

namespace tvx {

// The typed proxy of the helper daemon over an Xpc remote object, following the rows of
// helper_operations.h. Each call encodes [selector, arguments...] with the message codec; each
// reply arrives, once at most, as the encoded list of its values, is checked against the row's
// reply types and runs the completion. A reply of another shape runs `errorHandler` (the one the
// remote object was made with) instead. Keeps the remote object, and so its connection, alive.
// Any thread.
class HelperProxy : public TVXHelperProtocol {
 public:
  static constexpr std::string_view kInvalidReplyDescription =
      "The helper's reply does not match the operation.";

  HelperProxy(std::shared_ptr<XpcRemoteObject> remote, XpcErrorHandler errorHandler);

  // Sends one request of `Row`, a row of helper_operations.h. `arguments` are the row's argument
  // types in order (a secret text as a std::string), checked at compile time. `completion` is
  // nullptr for a row without reply.
  template <typename Row, typename... Given>
  void call(Completion<Row>&& completion, const Given&... arguments);

  void exitHelper() override;
  void getVersionWithCompletion(VersionReply completion) override;
  void access(const std::string& path, AccessReply completion) override;
  void tunnelInit(const std::string& path, const std::string& deviceApp,
                  const std::string& deviceName, const std::string& deviceBrand,
                  const std::string& deviceModel, const std::string& deviceOsVersion,
                  Done completion) override;
  void getTunnelVersion(const std::string& path, TextReply completion) override;
  void iosOn(const std::string& path, const std::string& tlsMode, const std::string& dnsMode,
             bool useProxy, Done completion) override;
  void iosOff(const std::string& path, Done completion) override;
  void setHive(const std::string& path, const std::string& ip, const std::string& port,
               const std::string& hive, const std::string& dnsProtocol,
               const std::string& uploadSpeedLimit, const std::string& downloadSpeedLimit,
               const std::string& ipv6Enable, Done completion) override;
  void setToken(const std::string& path, const std::string& app, const std::string& uid,
                const std::string& token, const std::string& device, const std::string& version,
                Done completion) override;
  void setForce(const std::string& path, const std::string& state, Done completion) override;
  void setRule(const std::string& path, const std::string& rules, Done completion) override;
  void inAppUpdateWithPath(const std::string& installerPath, std::int32_t processID,
                           UpdateReply reply) override;

 private:
  std::shared_ptr<XpcRemoteObject> remote_;
  // Shared by every reply handler rather than copied into each.
  std::shared_ptr<const XpcErrorHandler> errorHandler_;
};

namespace helper_proxy_detail {

// The encoded body [selector, arguments...] of one request, written straight from the
// arguments (texts, flags and 32-bit numbers): the bytes that MessageCodec::encode of the list
// of their values would give.
template <typename... Arguments>
Bytes requestBody(std::string_view selector, const Arguments&... arguments) {
  static_assert(((std::is_same_v<Arguments, std::string> || std::is_same_v<Arguments, bool> ||
                  std::is_same_v<Arguments, std::int32_t>)&&...),
                "a request's arguments are texts, flags and 32-bit numbers");
  const MessageCodec::FlatElement elements[] = {MessageCodec::FlatElement(selector),
                                                MessageCodec::FlatElement(arguments)...};
  return MessageCodec::encodeFlatList(elements);
}

// Takes one reply value of the table's type `T` out of `value`; false when it has another type.
template <typename T>
bool take(Value& value, T& out) {
  if (T* held = value.getIf<T>()) {
    out = std::move(*held);
    return true;
  }
  return false;
}
inline bool take(Value& value, std::optional<std::string>& out) {
  if (value.isNull()) return true;  // `out` is still empty
  if (std::string* text = value.getIf<std::string>()) {
    out = std::move(*text);
    return true;
  }
  return false;
}

// Runs `completion` (which may be empty) with the reply's values when `reply` decodes to a list
// of exactly the types `Types`; false otherwise, and the completion is left as it is.
template <typename... Types>
bool runWithReply(OnceCallback<void(Types...)>& completion, ByteView reply) {
  auto decoded = MessageCodec::decode(reply);
  ValueList* values = decoded ? decoded.value().getIf<ValueList>() : nullptr;
  if (values == nullptr || values->size() != sizeof...(Types)) return false;
  std::tuple<Types...> read;
  bool shaped = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (take((*values)[I], std::get<I>(read)) && ...);
  }
  (std::index_sequence_for<Types...>{});
  if (!shaped) return false;
  if (completion) {
    std::apply([&](Types&... value) { std::move(completion).run(std::move(value)...); }, read);
  }
  return true;
}

template <typename ArgumentTypes>
struct HeldArguments;
template <typename... Types>
struct HeldArguments<helper_operations::Values<Types...>> {
  using Type = helper_operations::Values<helper_operations::Held<Types>...>;
};

}  // namespace helper_proxy_detail

template <typename Row, typename... Given>
void HelperProxy::call(Completion<Row>&& completion, const Given&... arguments) {
  static_assert(
      std::is_same_v<helper_operations::Values<Given...>,
                     typename helper_proxy_detail::HeldArguments<typename Row::Arguments>::Type>,
      "the arguments are not the row's");
  Bytes body = helper_proxy_detail::requestBody(Row::selector, arguments...);
  if constexpr (!helper_operations::hasReply<Row>) {
    remote_->send(std::move(body), nullptr);
  } else {
    // The transport runs the handler at most once: the completion needs no flag of its own.
    auto handler = [completion = std::move(completion),
                    onError = errorHandler_](std::vector<std::uint8_t> reply) mutable {
      if (helper_proxy_detail::runWithReply(completion, reply)) return;
      if (*onError) {
        (*onError)(XpcError{XpcErrorKind::replyInvalid, std::string(kInvalidReplyDescription)});
      }
    };
    static_assert(sizeof(handler) <= kXpcReplyHandlerBytes,
                  "a waiting request's reply handler is kept without an allocation of its own");
    remote_->send(std::move(body), std::move(handler));
  }
}

}  // namespace tvx
