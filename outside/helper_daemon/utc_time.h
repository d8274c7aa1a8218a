#pragma once

#include <chrono>
#include <string>

namespace tvx::daemon {

// How finely utcText writes a time.
enum class UtcPrecision { seconds, milliseconds };

// `time` in UTC as ISO 8601, to the second (2026-12-14T12:00:00Z) or to the millisecond
// (2026-12-14T12:00:00.123Z); what is finer is cut off, never rounded up. Any thread.
std::string utcText(std::chrono::system_clock::time_point time, UtcPrecision precision);

}  // namespace tvx::daemon
