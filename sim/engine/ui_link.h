#pragma once

#include <string>

#include "channel/binary_messenger.h"

namespace tvx::sim {

// Carries messages from the host to the UI layer.
class UiLink {
 public:
  virtual ~UiLink() = default;

  // Sends `message` on `channel` to the UI layer. `reply` gets the first answer, or zero bytes
  // when no UI is attached or none answers; it runs exactly once, on a thread of the link's
  // choosing. An empty `reply` wants no answer: the link keeps nothing for it. Any thread.
  virtual void callUi(const std::string& channel, Bytes message, BinaryReply reply) = 0;
};

}  // namespace tvx::sim
