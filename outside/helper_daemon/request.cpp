/*
 * Decodes a frame body and checks its shape from the outside in, stopping with a text at the first
 * mismatch. The operation and arguments are then moved out of the decoded list, not copied.
 */
#include "helper_daemon/request.h"

#include "channel/frame.h"

namespace tvx::daemon {

Result<Request, std::string> parseRequest(ByteView body) {
  auto decoded = MessageCodec::decode(body);
  if (!decoded) return "frame does not decode: " + decoded.error().describe();
  ValueList* list = decoded.value().getIf<ValueList>();
  if (list == nullptr) return std::string("frame is not a list");
  // Guards the two fixed elements read below; a list of exactly two is a request without
  // arguments.
  if (list->size() < 2) return std::string("frame has no operation");
  Request request;
  std::optional<std::int64_t> id = Frame::messageId((*list)[0]);
  if (!id) return std::string("request id is not an integer");
  request.id = *id;
  auto* operation = (*list)[1].getIf<std::string>();
  if (operation == nullptr) return std::string("operation is not a text");
  request.operation = std::move(*operation);
  request.arguments.assign(std::make_move_iterator(list->begin() + 2),
                           std::make_move_iterator(list->end()));
  return request;
}

}  // namespace tvx::daemon
