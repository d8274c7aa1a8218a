#pragma once

namespace tvx::ui {

// How the app runs the tunnel, as far as the console knows.
enum class TunnelMode { unknown, helper, packetTunnel };

inline const char* modeName(TunnelMode mode) {
  switch (mode) {
    case TunnelMode::helper:
      return "helper";
    case TunnelMode::packetTunnel:
      return "packet-tunnel";
    case TunnelMode::unknown:
      break;
  }
  return "unknown";
}

}  // namespace tvx::ui
