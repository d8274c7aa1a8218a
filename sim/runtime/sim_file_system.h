#pragma once

#include "platform/file_system.h"
#include "runtime/system_root.h"

namespace tvx::sim {

// The default file manager on the simulated machine: host paths go through the system root.
class SimFileSystem : public FileSystem {
 public:
  explicit SimFileSystem(const SystemRoot& root) : root_(root) {}
  bool itemExists(const std::string& path) const override;

 private:
  const SystemRoot& root_;
};

}  // namespace tvx::sim
