#pragma once

#include <string>
#include <string_view>

namespace tvx::sim {

// Writes one diagnostic line of the simulated system on standard error, in the form the
// platform's own logging uses: "2026-12-14 12:00:00.123 Tarvenix[4242:4243] message" (local
// time, the process's name, its id and the calling thread's id). Control characters inside the
// message are escaped (appendEscaped), so a message is always one line. One write call per line,
// so that lines of several threads never interleave. Any thread.
void diagnostic(std::string_view message);

// The line diagnostic() writes for `message`, without its line feed.
std::string diagnosticLine(std::string_view message);

}  // namespace tvx::sim
