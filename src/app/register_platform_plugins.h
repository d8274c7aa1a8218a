#pragma once

#include "channel/plugin_registry.h"

namespace tvx {

// Registers the nineteen platform plugins in their fixed order, each under its own class name.
// Main thread; called once, by the main window's wake-up.
void registerPlatformPlugins(PluginRegistry& registry);

}  // namespace tvx
