#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "channel/message_codec.h"
#include "platform/once_callback.h"

namespace tvx {

// Sends the reply to one binary message. Runs at most once, on any thread.
using BinaryReply = OnceCallback<void(Bytes reply)>;

// Receives the messages of one channel, on the main thread; each message with its own reply.
using BinaryMessageHandler = std::function<void(Bytes message, BinaryReply reply)>;

// The engine's messenger: carries encoded messages between the host and the UI layer.
class BinaryMessenger {
 public:
  virtual ~BinaryMessenger() = default;

  // Sends `message` on `channel` to the UI layer; `reply`, when given, receives its answer (zero
  // bytes when the UI layer has no handler). Any thread.
  virtual void send(const std::string& channel, Bytes message, BinaryReply reply) = 0;

  // Installs the handler of `channel`, replacing any earlier one; an empty handler removes it.
  virtual void setMessageHandler(const std::string& channel, BinaryMessageHandler handler) = 0;

  // Told when a channel's handler gave a message a second answer (`kind`: "success", "error" or
  // "not implemented"), which was dropped: the first answer has gone out already. A fault of
  // the handler, never of the UI layer. The default writes one line on standard error. Any
  // thread.
  virtual void secondAnswerDropped(std::string_view kind);
};

}  // namespace tvx
