#pragma once

#include <filesystem>
#include <string_view>

namespace tvx::sim {

// Appends `line` (which ends with its own line feed) to `file` with one write call per line, so
// that lines of several writers never interleave; creates the file's folder when missing. A
// failure is reported on standard error under `what` and otherwise ignored. Any thread.
void appendLine(const std::filesystem::path& file, std::string_view line, const char* what);

}  // namespace tvx::sim
