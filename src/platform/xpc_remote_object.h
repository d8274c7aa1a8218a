#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/once_callback.h"

namespace tvx {

// Why a message to the remote side did not get its reply.
enum class XpcErrorKind {
  interrupted,   // the remote side went away; the connection stays usable
  invalidated,   // the connection is unusable for good
  replyInvalid,  // a reply arrived but does not have the shape its message expects
};

struct XpcError {
  XpcErrorKind kind;
  std::string description;
};

// The room a reply handler keeps for its callable: the typed completion it decodes the reply
// for (a callback: three words and its own pointer) and a shared pointer, so that a waiting
// message costs its transport no allocation for its handler.
inline constexpr std::size_t kXpcReplyHandlerBytes = 6 * sizeof(void*);

// The encoded reply of one message: its values as one encoded list. Runs at most once.
using XpcReplyHandler = OnceCallback<void(std::vector<std::uint8_t> reply), kXpcReplyHandlerBytes>;
// Runs instead of a message's reply when the message cannot be delivered or its connection
// drops before the reply.
using XpcErrorHandler = std::function<void(const XpcError& error)>;

// The remote object proxy of an Xpc connection, made with one error handler. It keeps its
// connection alive for as long as it lives.
class XpcRemoteObject {
 public:
  virtual ~XpcRemoteObject() = default;

  // Whether the connection's remote object interface is `protocolName`.
  virtual bool conformsTo(std::string_view protocolName) const = 0;

  // Sends one message: `body` is the operation's name followed by its arguments, encoded as one
  // list value. With a reply handler the message expects a reply, which runs the handler at most
  // once; a message that cannot be delivered, or whose connection drops before its reply, runs
  // the proxy's error handler once instead. Without a reply handler the message has no reply,
  // and only a failed delivery runs the error handler. Any thread; never blocks; the handlers run
  // on the connection's serial queue.
  virtual void send(std::vector<std::uint8_t> body, XpcReplyHandler reply) = 0;
};

}  // namespace tvx
