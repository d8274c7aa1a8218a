#pragma once

namespace tvx {

// The status of a VPN configuration's connection, with the platform's numbers.
enum class VPNStatus : int {
  Invalid = 0,  // the configuration has not been saved (or no longer exists)
  Disconnected = 1,
  Connecting = 2,
  Connected = 3,
  Reasserting = 4,
  Disconnecting = 5,
};

}  // namespace tvx
