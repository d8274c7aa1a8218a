#pragma once

#include <optional>
#include <string>

namespace tvx {

// The dynamic loader of the host's own process.
class DynamicLoader {
 public:
  virtual ~DynamicLoader() = default;

  // The pending error text of the last failed loader call (dlerror), which reading clears;
  // absent when none is pending.
  virtual std::optional<std::string> pendingError() = 0;
};

}  // namespace tvx
