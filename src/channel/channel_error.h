#pragma once

#include <optional>
#include <string>

#include "channel/value.h"

namespace tvx {

// An error reply on a channel.
struct ChannelError {
  std::string code;
  std::optional<std::string> message;
  std::optional<Value> details;

  friend bool operator==(const ChannelError&, const ChannelError&) = default;
};

}  // namespace tvx
