#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tvx::daemon {

// Runs a downloaded installer for the application process `processId`.
class UpdateInstaller {
 public:
  virtual ~UpdateInstaller() = default;
  // Absent on success, otherwise the description of the error. Blocks until the installer has
  // finished; any thread.
  virtual std::optional<std::string> install(const std::string& path, std::int32_t processId) = 0;
};

}  // namespace tvx::daemon
