// The channel's registration with the process-wide bridge. Kept apart so that only programs that
// register the channel this way need the shared instance.
#include "vpn/vpn_plugin.h"

namespace tvx {

void VPNPlugin::registerWithRegistrar(PluginRegistrar& registrar) {
  BinaryMessenger& messenger = registrar.messenger();
  MethodChannel channel(std::string(kChannelName), messenger);
  std::shared_ptr<VPNPlugin> instance = shared();
  registrar.addMethodCallDelegate(instance, channel);
}

}  // namespace tvx
