/*
 * Decides whether a requested Mach service exists on the simulated machine. Either way the caller
 * gets a connection: a refused request yields one without a service, not a null pointer.
 */
#include "xpc/sim_xpc_connection_factory.h"

#include "xpc/sim_xpc_connection.h"

namespace tvx::sim {

std::shared_ptr<XpcConnection> SimXpcConnectionFactory::connectToMachService(
    const std::string& machServiceName, std::uint64_t options) {
  std::optional<SimXpcConnection::Service> service;
  // The option is tested as a bit, so other bits set beside kPrivileged make no difference.
  if (machServiceName == "com.tarvenix.mac.helper" && (options & kPrivileged) != 0) {
    service = SimXpcConnection::Service{.name = machServiceName,
                                        .socket = root_.helperSocket(),
                                        .program = root_.installedHelper(),
                                        .systemRoot = root_.root(),
                                        .jobDescription = root_.helperJobDescription()};
  }
  return std::make_shared<SimXpcConnection>(queues_, std::move(service));
}

}  // namespace tvx::sim
