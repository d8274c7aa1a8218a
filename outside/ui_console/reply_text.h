#pragma once

#include <string>

#include "channel/message_codec.h"
#include "channel/value.h"

namespace tvx::ui {

// A value as a person reads it: texts quoted, lists in brackets, maps in braces, byte lists as
// their size.
std::string describeValue(const Value& value);

// A method reply as a person reads it:
//   ok                           success without a value
//   ok: true | ok: "1.2.3"       success with a value
//   error CODE: message (details: ...)
//   not implemented              (also what the app sends for a channel without handler)
std::string describeReply(const Bytes& reply);

}  // namespace tvx::ui
