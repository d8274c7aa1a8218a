#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/tunnel_provider_protocol.h"

namespace tvx::sim {

// One tunnel configuration as the saved-configurations file holds it.
struct SavedConfiguration {
  // The element's "identifier"; absent for a configuration not saved yet, or for an element of
  // the file that has none (then known by `position`).
  std::optional<std::string> identifier;
  std::optional<std::size_t> position;
  bool enabled = false;
  std::optional<std::string> localizedDescription;
  std::optional<TunnelProviderProtocol> protocol;

  // Whether the configuration has been saved (it has an identity in the file).
  bool saved() const { return identifier.has_value() || position.has_value(); }
  // A key naming this configuration's identity, for its session: the identifier, or "#<n>".
  std::optional<std::string> identity() const {
    if (identifier) return *identifier;
    if (position) {
      std::string identity = "#";
      identity += std::to_string(*position);
      return identity;
    }
    return std::nullopt;
  }
};

}  // namespace tvx::sim
