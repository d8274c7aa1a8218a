#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/once_callback.h"

namespace tvx {

// The interface of the privileged helper daemon. The host only calls it, through the proxy that
// TVXXPC::connect returns. Each reply is a once-only callback (it may be empty: no one waits for
// it): it runs at most once, possibly never (a message that cannot be delivered goes to the
// proxy's error handler instead), and never on the main thread.
// Every operation except exitHelper, getVersionWithCompletion and inAppUpdateWithPath takes the
// core library's full path first. Any thread.
class TVXHelperProtocol {
 public:
  static constexpr std::string_view kName = "TVXHelperProtocol";

  // A reply that carries no values: the daemon has finished.
  using Done = OnceCallback<void()>;
  // Version and build of the running daemon; either may be absent.
  using VersionReply =
      OnceCallback<void(std::optional<std::string> version, std::optional<std::string> build)>;
  // ok: the library is usable; otherwise an error code and the name whose lookup failed.
  using AccessReply = OnceCallback<void(bool ok, std::optional<std::string> errorCode,
                                        std::optional<std::string> name)>;
  using TextReply = OnceCallback<void(std::string text)>;
  // Absent: success; otherwise the description of the daemon's error.
  using UpdateReply = OnceCallback<void(std::optional<std::string> errorDescription)>;

  virtual ~TVXHelperProtocol() = default;

  // exitHelper: the daemon exits. No reply.
  virtual void exitHelper() = 0;
  // getVersionWithCompletion:
  virtual void getVersionWithCompletion(VersionReply completion) = 0;
  // access:completion:
  virtual void access(const std::string& path, AccessReply completion) = 0;
  // tunnelInit:deviceApp:deviceName:deviceBrand:deviceModel:deviceOsVersion:completion:
  virtual void tunnelInit(const std::string& path, const std::string& deviceApp,
                          const std::string& deviceName, const std::string& deviceBrand,
                          const std::string& deviceModel, const std::string& deviceOsVersion,
                          Done completion) = 0;
  // getTunnelVersion:completion:
  virtual void getTunnelVersion(const std::string& path, TextReply completion) = 0;
  // iosOn:tlsMode:dnsMode:useProxy:completion:
  virtual void iosOn(const std::string& path, const std::string& tlsMode,
                     const std::string& dnsMode, bool useProxy, Done completion) = 0;
  // iosOff:completion:
  virtual void iosOff(const std::string& path, Done completion) = 0;
  // setHive:ip:port:hive:dnsProtocol:uploadSpeedLimit:downloadSpeedLimit:ipv6Enable:completion:
  virtual void setHive(const std::string& path, const std::string& ip, const std::string& port,
                       const std::string& hive, const std::string& dnsProtocol,
                       const std::string& uploadSpeedLimit, const std::string& downloadSpeedLimit,
                       const std::string& ipv6Enable, Done completion) = 0;
  // setToken:app:uid:token:device:version:completion:
  virtual void setToken(const std::string& path, const std::string& app, const std::string& uid,
                        const std::string& token, const std::string& device,
                        const std::string& version, Done completion) = 0;
  // setForce:state:completion:
  virtual void setForce(const std::string& path, const std::string& state, Done completion) = 0;
  // setRule:rules:completion:
  virtual void setRule(const std::string& path, const std::string& rules, Done completion) = 0;
  // inAppUpdateWithPath:processID:reply:
  virtual void inAppUpdateWithPath(const std::string& installerPath, std::int32_t processID,
                                   UpdateReply reply) = 0;
};

}  // namespace tvx
