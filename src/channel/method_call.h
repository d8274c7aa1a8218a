#pragma once

#include <optional>
#include <string>

#include "channel/value.h"

namespace tvx {

// One call on a channel: the method name and its arguments, absent or one value.
struct MethodCall {
  std::string method;
  std::optional<Value> arguments;

  friend bool operator==(const MethodCall&, const MethodCall&) = default;
};

}  // namespace tvx
