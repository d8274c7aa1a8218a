#pragma once

#include <filesystem>
#include <string>

#include "common/system_root_layout.h"

namespace tvx::sim {

// The root folder R of the simulated machine and the fixed paths under it (SystemRootLayout).
// The absolute paths the host names under /Library/PrivilegedHelperTools/ and
// /Library/LaunchDaemons/ map into R; every other path is taken as given.
class SystemRoot : public common::SystemRootLayout {
 public:
  explicit SystemRoot(std::filesystem::path root) : SystemRootLayout(std::move(root)) {}

  // Maps a path the host names to where it lives on this machine.
  std::filesystem::path map(const std::string& hostPath) const;

  // Creates R when it is missing (its missing parents as the umask gives them; R itself 0755).
  // Throws std::filesystem::filesystem_error when it cannot.
  void createRoot() const;
  // Creates R and the folders below it that the simulated system writes to; each one it makes
  // gets 0755 whatever the umask (see TrustedPath). Folders that exist are left as they are.
  // Throws std::filesystem::filesystem_error when it cannot.
  void createFolders() const;
};

}  // namespace tvx::sim
