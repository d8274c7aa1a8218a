#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "channel/result.h"

namespace tvx::daemon {

// What the installation recorded for the daemon in its job description.
struct JobDescription {
  std::optional<uid_t> clientUserId;  // the user who installed the helper
  std::string coreLibraryPath;        // the only core library the daemon loads
  std::string updatePublicKeyHex;  // as recorded; installers are checked against the built-in key
};

// Reads the job description at `path` (a property list). It is trusted only when opened through
// openTrusted: owned by root or `daemonUser`, writable by no one else, reached without links.
// Returns why it is refused or cannot be read.
Result<JobDescription, std::string> readJobDescription(const std::filesystem::path& path,
                                                       uid_t daemonUser);

}  // namespace tvx::daemon
