#pragma once

#include <string>

#include "channel/plugin_registrar.h"

namespace tvx {

// Hands out the registrar of a plugin, by a text key of the plugin's own (its class name, or
// a channel name). Main thread.
class PluginRegistry {
 public:
  virtual ~PluginRegistry() = default;

  // The registrar for `pluginKey`; asking again with the same key gives the same registrar.
  // The registrar lives as long as the registry.
  virtual PluginRegistrar& registrarForPlugin(const std::string& pluginKey) = 0;
};

}  // namespace tvx
