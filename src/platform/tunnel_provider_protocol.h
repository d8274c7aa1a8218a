#pragma once

#include <optional>
#include <string>

namespace tvx {

// The protocol part of a saved tunnel configuration, as far as the host reads and sets it.
// A plain value: changes take effect when the configuration holding it is saved.
struct TunnelProviderProtocol {
  std::optional<std::string> serverAddress;
  bool disconnectOnSleep = false;

  bool operator==(const TunnelProviderProtocol&) const = default;
};

}  // namespace tvx
