#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tvx {

// The tunnel settings that the UI layer gives: the TLS mode, the server, the account, forced
// routing, the rules and the device. A plain value, copied whole; absent and empty stay
// distinct. Both ways of running the tunnel (the packet tunnel's start options, the helper's
// operations) take the same defaults for the settings that may be left out.
struct TunnelSettings {
  using Text = std::optional<std::string>;

  static constexpr std::string_view kDefaultTlsMode = "0";
  static constexpr std::string_view kDefaultDnsProtocol = "tls";
  static constexpr std::string_view kDefaultUploadSpeedLimit = "6400";
  static constexpr std::string_view kDefaultDownloadSpeedLimit = "0";
  static constexpr std::string_view kDefaultIpv6Enable = "off";

  Text tlsMode;
  // The server
  Text ip;
  Text port;
  Text hive;
  Text dnsProtocol;
  Text uploadSpeedLimit;
  Text downloadSpeedLimit;
  Text ipv6Enable;
  // The account
  Text app;
  Text uid;
  Text token;
  Text device;
  Text version;
  // Forced routing and the rules
  Text state;
  Text rules;
  // The device
  Text deviceApp;
  Text deviceName;
  Text deviceBrand;
  Text deviceModel;
  Text deviceOsVersion;

  // These settings with the TLS mode, the DNS protocol, the two speed limits and IPv6 set to
  // their defaults where absent.
  TunnelSettings withDefaults() const;

  // `setting`'s text, or `fallback` (one of the defaults above) when it is absent.
  static std::string orDefault(const Text& setting, std::string_view fallback) {
    return setting ? *setting : std::string(fallback);
  }

  // Whether everything a tunnel needs to start is present: the account (app, token, uid,
  // device, version), the server's ip, hive and port, and the forced-routing state.
  bool canStart() const;
};

}  // namespace tvx
