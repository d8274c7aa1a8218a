#pragma once

#include <chrono>
#include <string>

#include "channel/message_codec.h"
#include "channel/value.h"
#include "ui_console/command.h"
#include "ui_console/tunnel_mode.h"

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

// Whether a reply, shown as `described`, that took `elapsed` to come is the app's own answer at
// the method's time limit (`info` null or without a limit: never).
bool answeredByTimeLimit(const MethodInfo* info, const std::string& described,
                         std::chrono::milliseconds elapsed);

// What to add after a reply, shown as `described`, that took `elapsed` to come:
//   ""                         under a second
//   " (after 1.4 s)"           slower
//   " (after 5.0 s: the time limit answered; the helper did not reply)"
//                              at or after the method's own time limit, when the reply is what
//                              the app answers at that limit (`info` null: no limit known).
std::string timingNote(const MethodInfo* info, const std::string& described,
                       std::chrono::milliseconds elapsed, TunnelMode mode);

// "1.4 s"
std::string secondsText(std::chrono::milliseconds elapsed);

}  // namespace tvx::ui
