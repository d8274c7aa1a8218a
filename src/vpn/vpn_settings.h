#pragma once

#include <optional>
#include <string>

namespace tvx {

// The tunnel settings that the UI layer has given the VPN bridge, in memory only. Each channel
// method that carries settings overwrites all of its fields on every call.
struct VPNSettings {
  using Text = std::optional<std::string>;

  // "on"
  bool useProxy = false;
  Text tlsMode;
  Text dnsMode;
  // "set_hive"
  Text ip;
  Text port;
  Text hive;
  Text dnsProtocol;
  Text uploadSpeedLimit;
  Text downloadSpeedLimit;
  Text ipv6Enable;
  // "set_token"
  Text app;
  Text uid;
  Text token;
  Text device;
  Text version;
  // "set_force_routing"
  Text state;
  // "set_rules"
  Text rules;
  // "init" (its key "app" sets deviceApp)
  Text deviceApp;
  Text deviceName;
  Text deviceBrand;
  Text deviceModel;
  Text deviceOsVersion;
  // "tunnel_property" (its key "key")
  Text property;
};

}  // namespace tvx
