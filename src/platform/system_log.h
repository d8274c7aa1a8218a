#pragma once

#include <string_view>

namespace tvx {

// The system log. Each write is one entry; any thread.
class SystemLog {
 public:
  virtual ~SystemLog() = default;
  virtual void write(std::string_view entry) = 0;
};

}  // namespace tvx
