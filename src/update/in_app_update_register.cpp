// Registration of the update channel with a handler made from the platform's own objects. Kept
// apart so that only executables that register the channel need the platform.
#include "platform/platform.h"
#include "update/in_app_update.h"

namespace tvx {

void InAppUpdate::registerWithRegistrar(PluginRegistrar& registrar) {
  BinaryMessenger& messenger = registrar.messenger();
  MethodChannel channel(std::string(kChannelName), messenger);
  auto instance =
      std::make_shared<InAppUpdate>(TVXXPC(platform::mainBundle(), processHelperPlatform()),
                                    platform::mainQueue(), platform::processInfo());
  registrar.addMethodCallDelegate(instance, channel);
}

}  // namespace tvx
