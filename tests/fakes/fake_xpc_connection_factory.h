#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_xpc_connection.h"
#include "platform/xpc_connection_factory.h"

namespace tvx::testing {

// Hands out FakeXpcConnections and keeps them, with the name and options asked for.
class FakeXpcConnectionFactory : public XpcConnectionFactory {
 public:
  struct Made {
    std::string machServiceName;
    std::uint64_t options;
    std::shared_ptr<FakeXpcConnection> connection;
  };

  // Applied to each new connection before it is handed out.
  bool conforming = true;
  std::optional<XpcError> errorWhileMakingProxy;

  std::shared_ptr<XpcConnection> connectToMachService(const std::string& machServiceName,
                                                      std::uint64_t options) override {
    auto connection = std::make_shared<FakeXpcConnection>();
    connection->conforming = conforming;
    connection->errorWhileMakingProxy = errorWhileMakingProxy;
    made.push_back({machServiceName, options, connection});
    return connection;
  }

  std::vector<Made> made;
};

}  // namespace tvx::testing
