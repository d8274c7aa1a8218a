#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace tvx::sim {

// Where the logs and journals of the simulated system rotate: an append that would take a file
// past this many bytes first moves it to FILE.1 (replacing the previous one), as the helper
// daemon's log does.
inline constexpr std::uint64_t kLogRotateAt = 8u << 20;

// Appends `line` (which ends with its own line feed) to `file` with one write call per line, so
// that lines of several writers never interleave; creates the file's folder when missing. The
// file is never reached through a link (a link in its place is refused) and must be a regular
// file. When the line would take the file past `rotateAt` bytes (0: never), the file first
// becomes FILE.1 and the line starts a new FILE; so FILE and FILE.1 each hold at most
// `rotateAt` bytes, or one longer line. A line cut short (a full disk) is cut off again, so the
// file keeps whole lines only. A failure is reported on standard error under `what` and
// otherwise ignored. The callers of one file serialise their calls. Any thread.
void appendLine(const std::filesystem::path& file, std::string_view line, const char* what,
                std::uint64_t rotateAt = kLogRotateAt);

}  // namespace tvx::sim
