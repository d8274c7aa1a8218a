#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace tvx::sim {

// Writes `contents` to `path` through a temporary file in the same folder that is renamed over
// it, so a reader sees the old file or the new one, never a part. Returns an empty text on
// success, or why it failed.
std::string writeFileAtomically(const std::filesystem::path& path, std::string_view contents,
                                mode_t mode);

// The same for a copy of the file at `source`.
std::string copyFileAtomically(const std::filesystem::path& source,
                               const std::filesystem::path& path, mode_t mode);

}  // namespace tvx::sim
