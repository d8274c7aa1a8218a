#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "channel/result.h"
#include "helper_daemon/file_identity.h"

namespace tvx::daemon {

// What the installation recorded for the daemon in its job description.
struct JobDescription {
  std::optional<uid_t> clientUserId;  // the user who installed the helper
  std::string coreLibraryPath;        // the only core library the daemon loads
  std::string updatePublicKeyHex;  // as recorded; installers are checked against the built-in key
};

// Reads the job description at `path` (a property list). It is trusted only when opened through
// openTrusted: owned by root or `daemonUser`, writable by no one else, reached without links.
// Returns why it is refused or cannot be read. When read, `identity` (if given) receives the
// identity of the file read, taken before its contents.
Result<JobDescription, std::string> readJobDescription(const std::filesystem::path& path,
                                                       uid_t daemonUser,
                                                       FileIdentity* identity = nullptr);

}  // namespace tvx::daemon
