#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

// The operations of the helper daemon's interface, each declared once: its selector (the full
// name, colons included, under which it travels on the helper's socket), the types of its
// arguments in order, and the types of its reply's values. Both ends follow from these rows: the
// host's proxy (HelperProxy) writes its requests and checks its replies by them, the daemon checks
// each request's arguments, dispatches it and types its reply by them. Standard types and
// compile-time data only: the daemon includes this header and nothing else of the host's.
//
// The types, as the message codec carries them:
//   std::string                 a text
//   SecretText                  a text that the daemon never writes to its journal
//   bool                        a boolean
//   std::int32_t                a 32-bit integer
//   std::optional<std::string>  a text or null
namespace tvx::helper_operations {

// A text argument that the daemon never writes down: a user's id or token.
struct SecretText {};

// The types of an operation's arguments, or of its reply's values, in order.
template <typename... Types>
struct Values {
  static constexpr std::size_t size = sizeof...(Types);
};

// The reply of an operation that the daemon never answers (its requests carry id 0). A reply of
// no values, Values<>, is an answer: it tells that the daemon has finished.
struct NoReply {};

// A selector's text as a template argument.
template <std::size_t N>
struct Selector {
  char text[N];
  constexpr Selector(const char (&s)[N]) { std::copy_n(s, N, text); }  // NOLINT: implicit
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// One row of the table.
template <Selector Name, typename ArgumentTypes, typename ReplyTypes>
struct Operation {
  static constexpr std::string_view selector = Name.view();
  using Arguments = ArgumentTypes;
  using Reply = ReplyTypes;
};

using Text = std::string;
using OptionalText = std::optional<std::string>;

// The rows. `path` is the core library's full path, from which the daemon loads the library;
// every operation but ExitHelper, GetVersionWithCompletion and InAppUpdateWithPath takes it
// first.

// The daemon exits.
using ExitHelper = Operation<"exitHelper", Values<>, NoReply>;
// Reply: the running daemon's version and build.
using GetVersionWithCompletion =
    Operation<"getVersionWithCompletion:", Values<>, Values<OptionalText, OptionalText>>;
// Arguments: path. Reply: whether the library is usable; if not, an error code and the name
// whose lookup failed.
using Access =
    Operation<"access:completion:", Values<Text>, Values<bool, OptionalText, OptionalText>>;
// Arguments: path, app, name, brand, model, OS version.
using TunnelInit =
    Operation<"tunnelInit:deviceApp:deviceName:deviceBrand:deviceModel:deviceOsVersion:completion:",
              Values<Text, Text, Text, Text, Text, Text>, Values<>>;
// Arguments: path. Reply: the core library's version.
using GetTunnelVersion = Operation<"getTunnelVersion:completion:", Values<Text>, Values<Text>>;
// Arguments: path, TLS mode, DNS mode, whether to use the proxy.
using IosOn =
    Operation<"iosOn:tlsMode:dnsMode:useProxy:completion:", Values<Text, Text, Text, bool>,
              Values<>>;
// Arguments: path.
using IosOff = Operation<"iosOff:completion:", Values<Text>, Values<>>;
// Arguments: path, IP, port, hive, DNS protocol, upload and download speed limits, IPv6.
using SetHive = Operation<
    "setHive:ip:port:hive:dnsProtocol:uploadSpeedLimit:downloadSpeedLimit:ipv6Enable:completion:",
    Values<Text, Text, Text, Text, Text, Text, Text, Text>, Values<>>;
// Arguments: path, app, uid, token, device, version.
using SetToken = Operation<"setToken:app:uid:token:device:version:completion:",
                           Values<Text, Text, SecretText, SecretText, Text, Text>, Values<>>;
// Arguments: path, state.
using SetForce = Operation<"setForce:state:completion:", Values<Text, Text>, Values<>>;
// Arguments: path, rules.
using SetRule = Operation<"setRule:rules:completion:", Values<Text, Text>, Values<>>;
// Arguments: the installer's path, the caller's process identifier. Reply: null on success,
// otherwise the description of the daemon's error.
using InAppUpdateWithPath =
    Operation<"inAppUpdateWithPath:processID:reply:", Values<Text, std::int32_t>,
              Values<OptionalText>>;

// The table: every operation of the interface.
template <typename... Rows>
struct Table {
  static constexpr std::size_t size = sizeof...(Rows);

  // Calls `f(Row{})` for each row, in order.
  template <typename F>
  static constexpr void forEach(F&& f) {
    (f(Rows{}), ...);
  }
  // Calls `f(Row{})` for the row whose selector is `selector`; false when there is none.
  template <typename F>
  static bool visit(std::string_view selector, F&& f) {
    return ((selector == Rows::selector ? (f(Rows{}), true) : false) || ...);
  }
};

using Operations = Table<ExitHelper, GetVersionWithCompletion, Access, TunnelInit, GetTunnelVersion,
                         IosOn, IosOff, SetHive, SetToken, SetForce, SetRule, InAppUpdateWithPath>;

// The C++ type of a value of type `T` in the table: SecretText is held as a std::string.
template <typename T>
using Held = std::conditional_t<std::is_same_v<T, SecretText>, std::string, T>;

// Whether `Row` has a reply at all.
template <typename Row>
inline constexpr bool hasReply = !std::is_same_v<typename Row::Reply, NoReply>;

template <typename ArgumentTypes>
struct SecretsOf;
template <typename... Types>
struct SecretsOf<Values<Types...>> {
  static constexpr std::array<bool, sizeof...(Types)> value{std::is_same_v<Types, SecretText>...};
};
// For each argument of `Row`, whether the daemon keeps it out of its journal.
template <typename Row>
inline constexpr auto secretArguments = SecretsOf<typename Row::Arguments>::value;

namespace detail {
constexpr bool selectorsDistinct() {
  std::array<std::string_view, Operations::size> seen{};
  std::size_t n = 0;
  bool distinct = true;
  Operations::forEach([&](auto row) {
    for (std::size_t i = 0; i < n; ++i) distinct = distinct && seen[i] != row.selector;
    seen[n++] = row.selector;
  });
  return distinct;
}
}  // namespace detail
static_assert(detail::selectorsDistinct(), "two operations share a selector");

}  // namespace tvx::helper_operations
