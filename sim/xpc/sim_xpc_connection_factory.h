#pragma once

#include "platform/xpc_connection_factory.h"
#include "runtime/system_root.h"
#include "xpc/connection_queues.h"

namespace tvx::sim {

// Xpc on the simulated machine. The privileged service com.tarvenix.mac.helper is the helper
// daemon at R/Library/PrivilegedHelperTools/com.tarvenix.mac.helper, serving
// R/var/run/com.tarvenix.mac.helper.socket. Any other name, or the name without the privileged
// option, is a service the system does not know. Any thread. The factory owns the queues of
// the connections it makes (ConnectionQueues): it must outlive them.
class SimXpcConnectionFactory : public XpcConnectionFactory {
 public:
  explicit SimXpcConnectionFactory(const SystemRoot& root) : root_(root) {}

  std::shared_ptr<XpcConnection> connectToMachService(const std::string& machServiceName,
                                                      std::uint64_t options) override;

 private:
  const SystemRoot& root_;
  ConnectionQueues queues_;
};

}  // namespace tvx::sim
