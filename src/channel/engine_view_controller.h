#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "channel/binary_messenger.h"
#include "channel/plugin_registry.h"
#include "platform/ns_view_controller.h"

namespace tvx {

// The UI engine's view controller: the view that shows the UI layer, and the engine's plugin
// registry. Every registrar it hands out speaks over the engine's messenger. Main thread.
class EngineViewController : public NSViewController, public PluginRegistry {
 public:
  // Attaches to the engine of this process. Defined by the engine library the application
  // links with.
  EngineViewController();
  // Attaches to `messenger`, which must outlive the controller.
  explicit EngineViewController(BinaryMessenger& messenger) : messenger_(&messenger) {}

  PluginRegistrar& registrarForPlugin(const std::string& pluginKey) override;

  // Whether a registrar has been handed out for `pluginKey`.
  bool hasPlugin(const std::string& pluginKey) const { return registrars_.count(pluginKey) != 0; }
  // The keys asked for, in the order they were first asked for.
  const std::vector<std::string>& pluginKeys() const { return keys_; }

  BinaryMessenger& messenger() const { return *messenger_; }

  double viewWidth() const override { return 800; }
  double viewHeight() const override { return 600; }

 private:
  BinaryMessenger* messenger_;
  std::map<std::string, std::unique_ptr<MessengerRegistrar>> registrars_;
  std::vector<std::string> keys_;
};

}  // namespace tvx
