#pragma once

#include <cstdint>

namespace tvx {

// Facts about the host's own process.
class ProcessInfo {
 public:
  virtual ~ProcessInfo() = default;
  virtual std::int32_t processIdentifier() const = 0;
};

}  // namespace tvx
