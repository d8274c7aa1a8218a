#pragma once

#include <array>
#include <string_view>

namespace tvx {

// The operations of TVXHelperProtocol by their full names, as they travel on the helper's socket.
struct HelperOperations {
  static constexpr std::string_view exitHelper = "exitHelper";
  static constexpr std::string_view getVersion = "getVersionWithCompletion:";
  static constexpr std::string_view access = "access:completion:";
  static constexpr std::string_view tunnelInit =
      "tunnelInit:deviceApp:deviceName:deviceBrand:deviceModel:deviceOsVersion:completion:";
  static constexpr std::string_view getTunnelVersion = "getTunnelVersion:completion:";
  static constexpr std::string_view iosOn = "iosOn:tlsMode:dnsMode:useProxy:completion:";
  static constexpr std::string_view iosOff = "iosOff:completion:";
  static constexpr std::string_view setHive =
      "setHive:ip:port:hive:dnsProtocol:uploadSpeedLimit:downloadSpeedLimit:ipv6Enable:"
      "completion:";
  static constexpr std::string_view setToken = "setToken:app:uid:token:device:version:completion:";
  static constexpr std::string_view setForce = "setForce:state:completion:";
  static constexpr std::string_view setRule = "setRule:rules:completion:";
  static constexpr std::string_view inAppUpdate = "inAppUpdateWithPath:processID:reply:";

  static constexpr std::array<std::string_view, 12> all = {
      exitHelper, getVersion, access,   tunnelInit, getTunnelVersion, iosOn,
      iosOff,     setHive,    setToken, setForce,   setRule,          inAppUpdate};
};

}  // namespace tvx
