#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tvx::sim {

// The pieces of a log line of the simulated system. Any thread.

// `time` in UTC to the millisecond: "2026-12-14T12:00:00.123Z".
std::string utcTimeText(std::chrono::system_clock::time_point time);

// `time` in the local time zone to the millisecond: "2026-12-14 12:00:00.123".
std::string localTimeText(std::chrono::system_clock::time_point time);

// Appends `text` to `line` with every control character escaped, as the platform's logging
// shows them, so that no value can start a line of its own or steer a terminal: a line feed is
// written "\n", a carriage return "\r", a tab "\t", a backslash "\\", any other control
// character of ASCII (and DEL) "\xHH"; the C1 controls and the line and paragraph separators of
// Unicode "\uHHHH"; a byte that is not part of valid UTF-8 "\xHH". The rest is kept as written.
void appendEscaped(std::string& line, std::string_view text);

}  // namespace tvx::sim
