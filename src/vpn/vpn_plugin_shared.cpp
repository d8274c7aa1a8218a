// The process-wide VPN bridge, made from the platform's own objects. Kept apart so that only
// executables that ask for the shared instance need the platform and the core library.
#include "platform/platform.h"
#include "tunnel/linked_core_library.h"
#include "vpn/vpn_plugin.h"

namespace tvx {

std::shared_ptr<VPNPlugin> VPNPlugin::shared() {
  // A function-local static is initialised once, and concurrent first callers wait for it.
  static const std::shared_ptr<VPNPlugin> instance = [] {
    static LinkedCoreLibrary coreLibrary;
    VPNPorts ports;
    ports.mainQueue = &platform::mainQueue();
    ports.console = &platform::standardOutput();
    ports.bundle = &platform::mainBundle();
    ports.fileSystem = &platform::defaultFileManager();
    ports.dynamicLoader = &platform::dynamicLoader();
    ports.networkExtension = &platform::networkExtension();
    ports.systemLog = &platform::systemLog();
    ports.coreLibrary = &coreLibrary;
    ports.helper = processHelperPlatform();
    return make(ports);
  }();
  return instance;
}

}  // namespace tvx
