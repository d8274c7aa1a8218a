#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tvx::sim {

// Starts `program` with `arguments` as a detached process: double fork with a new session, so
// it belongs to no one; standard input, output and error on /dev/null; no other inherited
// descriptor; the environment PATH=/usr/bin:/bin alone; working folder "/". Returns once the
// program has been executed (or has failed to be): an empty text on success, otherwise why it
// could not start. Blocks its caller only for the forks and the exec.
std::string launchDetached(const std::filesystem::path& program,
                           const std::vector<std::string>& arguments);

}  // namespace tvx::sim
