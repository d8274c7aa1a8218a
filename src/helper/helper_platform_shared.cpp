// The helper client's ports of this process, made from the platform's own objects, with the one
// installation gate of the process. Kept apart so that a program binds them to its platform: the
// app links this one; the deterministic simulation binds a gate per seed of its own.
#include "helper/helper_platform.h"
#include "helper/installation_gate.h"
#include "platform/platform.h"

namespace tvx {

HelperPlatform processHelperPlatform() {
  static InstallationGate* gate = new InstallationGate(platform::semaphores());
  HelperPlatform helper;
  helper.mainQueue = &platform::mainQueue();
  helper.console = &platform::standardOutput();
  helper.fileSystem = &platform::defaultFileManager();
  helper.authorization = &platform::authorization();
  helper.jobBless = &platform::jobBless();
  helper.xpc = &platform::xpcConnections();
  helper.installations = gate;
  return helper;
}

}  // namespace tvx
