#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "helper/helper_operations.h"
#include "platform/once_callback.h"

namespace tvx {

namespace detail {
template <typename ReplyTypes>
struct CompletionOf;
template <typename... Types>
struct CompletionOf<helper_operations::Values<Types...>> {
  using Type = OnceCallback<void(Types...)>;
};
template <>
struct CompletionOf<helper_operations::NoReply> {
  using Type = std::nullptr_t;
};
}  // namespace detail

// The interface of the privileged helper daemon. The host only calls it, through the proxy that
// TVXXPC::connect returns. Each method is the operation of helper_operations.h named like it
// (iosOn is helper_operations::IosOn), with that row's arguments in order; each reply is a
// once-only callback taking that row's reply values (it may be empty: no one waits for it). A
// reply runs at most once, possibly never (a message that cannot be delivered goes to the proxy's
// error handler instead), and never on the main thread. Any thread.
class TVXHelperProtocol {
 public:
  static constexpr std::string_view kName = "TVXHelperProtocol";

  // The completion of a request of `Row` (nullptr_t for a row without reply).
  template <typename Row>
  using Completion = typename detail::CompletionOf<typename Row::Reply>::Type;

  // A reply that carries no values: the daemon has finished.
  using Done = OnceCallback<void()>;
  // Version and build of the running daemon; either may be absent.
  using VersionReply = Completion<helper_operations::GetVersionWithCompletion>;
  // ok: the library is usable; otherwise an error code and the name whose lookup failed.
  using AccessReply = Completion<helper_operations::Access>;
  using TextReply = Completion<helper_operations::GetTunnelVersion>;
  // Absent: success; otherwise the description of the daemon's error.
  using UpdateReply = Completion<helper_operations::InAppUpdateWithPath>;

  virtual ~TVXHelperProtocol() = default;

  // The daemon exits. No reply.
  virtual void exitHelper() = 0;
  virtual void getVersionWithCompletion(VersionReply completion) = 0;
  virtual void access(const std::string& path, AccessReply completion) = 0;
  virtual void tunnelInit(const std::string& path, const std::string& deviceApp,
                          const std::string& deviceName, const std::string& deviceBrand,
                          const std::string& deviceModel, const std::string& deviceOsVersion,
                          Done completion) = 0;
  virtual void getTunnelVersion(const std::string& path, TextReply completion) = 0;
  virtual void iosOn(const std::string& path, const std::string& tlsMode,
                     const std::string& dnsMode, bool useProxy, Done completion) = 0;
  virtual void iosOff(const std::string& path, Done completion) = 0;
  virtual void setHive(const std::string& path, const std::string& ip, const std::string& port,
                       const std::string& hive, const std::string& dnsProtocol,
                       const std::string& uploadSpeedLimit, const std::string& downloadSpeedLimit,
                       const std::string& ipv6Enable, Done completion) = 0;
  virtual void setToken(const std::string& path, const std::string& app, const std::string& uid,
                        const std::string& token, const std::string& device,
                        const std::string& version, Done completion) = 0;
  virtual void setForce(const std::string& path, const std::string& state, Done completion) = 0;
  virtual void setRule(const std::string& path, const std::string& rules, Done completion) = 0;
  virtual void inAppUpdateWithPath(const std::string& installerPath, std::int32_t processID,
                                   UpdateReply reply) = 0;
};

}  // namespace tvx
