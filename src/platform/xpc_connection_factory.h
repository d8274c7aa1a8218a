#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/xpc_connection.h"

namespace tvx {

// Makes Xpc connections to named services. Any thread.
class XpcConnectionFactory {
 public:
  // The option that selects the service of the privileged (system) domain.
  static constexpr std::uint64_t kPrivileged = 0x1000;

  virtual ~XpcConnectionFactory() = default;

  // A new, not yet resumed connection to the service `machServiceName`. Never connects here:
  // the connection reaches the service when its first message is sent.
  virtual std::shared_ptr<XpcConnection> connectToMachService(const std::string& machServiceName,
                                                              std::uint64_t options) = 0;
};

}  // namespace tvx
