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

// Appends `text` to `line` with each line feed and carriage return written as a space, so that
// one entry stays one line.
void appendOnOneLine(std::string& line, std::string_view text);

}  // namespace tvx::sim
