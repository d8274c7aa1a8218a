/*
 * Makes a registrar on the first request for a key and returns that same one on later requests.
 */
#include "channel/engine_view_controller.h"

namespace tvx {

PluginRegistrar& EngineViewController::registrarForPlugin(const std::string& pluginKey) {
  auto [it, added] = registrars_.try_emplace(pluginKey);
  if (added) {
    it->second = std::make_unique<MessengerRegistrar>(*messenger_);
    keys_.push_back(pluginKey);
  }
  return *it->second;
}

}  // namespace tvx
