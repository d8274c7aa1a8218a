#pragma once

#include <chrono>
#include <string>

#include "channel/message_codec.h"
#include "channel/method_codec.h"
#include "channel/value.h"
#include "ui_console/channel_methods.h"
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

// Whether `reply`, which took `elapsed` to come, is the app's own answer at the time limit of
// `method` (null: a method the contracts do not know, which has none) in `mode`: the answer the
// contract gives for the limit, no sooner than the limit, in a mode where the method waits.
bool answeredByTimeLimit(const ChannelMethod* method, const MethodReply& reply,
                         std::chrono::milliseconds elapsed, TunnelMode mode);

// What to add after a reply that took `elapsed` to come:
//   ""                         under a second
//   " (after 1.4 s)"           slower
//   " (after 5.0 s: the time limit answered; the helper did not reply)"
//                              the app's own answer at the method's time limit
//                              (answeredByTimeLimit).
std::string timingNote(const ChannelMethod* method, const MethodReply& reply,
                       std::chrono::milliseconds elapsed, TunnelMode mode);

// `line` cut to `most` bytes, saying how many were left out: what is shown again of a line that
// may be huge (a value is sent whole, never echoed whole).
std::string cutForShowing(const std::string& line, std::size_t most = 4096);

// "1.4 s"
std::string secondsText(std::chrono::milliseconds elapsed);

}  // namespace tvx::ui
