#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "channel/frame.h"
#include "channel/message_codec.h"
#include "channel/result.h"
#include "engine/window_server_event.h"

namespace tvx::sim {

// ["call", id, channel, message]: a channel message that wants exactly one reply.
struct CallFrame {
  std::int64_t id;
  std::string channel;
  Bytes message;
  friend bool operator==(const CallFrame&, const CallFrame&) = default;
};

// ["reply", id, reply]: the answer to the call with the same id.
struct ReplyFrame {
  std::int64_t id;
  Bytes reply;
  friend bool operator==(const ReplyFrame&, const ReplyFrame&) = default;
};

// ["event", name, ...]: a window-server event from the UI side.
struct EventFrame {
  WindowServerEvent event;
  friend bool operator==(const EventFrame&, const EventFrame&) = default;
};

using AppFrameBody = std::variant<CallFrame, ReplyFrame, EventFrame>;

// Frames of the app's socket (see Frame): one encoded value, a list whose first element names
// the frame.
class AppFrame {
 public:
  // A whole frame (header and body) for `body`.
  static Bytes encode(const AppFrameBody& body);

  // Reads a frame body; the error says in a few words what is wrong with it. A body whose values
  // would take more than DecodedSize::limitFor(the frame's bytes) is refused before it is
  // decoded.
  static Result<AppFrameBody, std::string> decode(ByteView body);
};

}  // namespace tvx::sim
