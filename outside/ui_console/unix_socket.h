#pragma once

#include <filesystem>
#include <string>

namespace tvx::ui {

// A stream socket connected to the Unix socket at `path` (close-on-exec), or -1 with `why` saying
// what failed: "the socket path is too long: P", "cannot make a socket: E" or
// "cannot connect to P: E".
int connectUnixSocket(const std::filesystem::path& path, std::string& why);

}  // namespace tvx::ui
