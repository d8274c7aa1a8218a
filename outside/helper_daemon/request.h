#pragma once

#include <cstdint>
#include <string>

#include "channel/message_codec.h"
#include "channel/result.h"
#include "channel/value.h"

namespace tvx::daemon {

// One request frame: [id, operation, arguments...]. Id 0 asks for no reply.
struct Request {
  std::int64_t id = 0;
  std::string operation;
  ValueList arguments;
};

// Decodes a frame's body into a request, or says why it cannot be one (a body that does not
// decode, or a value that is not a list of an integer id and a text operation).
Result<Request, std::string> parseRequest(ByteView body);

}  // namespace tvx::daemon
