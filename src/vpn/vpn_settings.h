#pragma once

#include "tunnel/tunnel_settings.h"

namespace tvx {

// The settings that the UI layer has given the VPN bridge, in memory only: the tunnel settings,
// and what only the bridge reads. Each channel method that carries settings overwrites all of
// its fields on every call.
struct VPNSettings : TunnelSettings {
  // "on"
  bool useProxy = false;
  Text dnsMode;
  // "tunnel_property" (its key "key"): the core-library property asked for
  Text property;
};

}  // namespace tvx
