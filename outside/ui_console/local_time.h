#pragma once

#include <chrono>
#include <string>

namespace tvx::ui {

// `at` in the local time zone, as strftime writes it with `format` (a result of at most 63
// characters).
std::string localTime(std::chrono::system_clock::time_point at, const char* format);

// Now, to the millisecond: "2026-12-14 12:00:00.123".
std::string localTimestamp();

}  // namespace tvx::ui
