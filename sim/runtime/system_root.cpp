#include "runtime/system_root.h"

#include <cstdlib>
#include <string_view>

namespace tvx::sim {

std::filesystem::path SystemRoot::defaultPath() {
  if (const char* root = std::getenv("TVX_SYSTEM_ROOT"); root != nullptr && *root != '\0') {
    return root;
  }
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state != '\0') {
    return std::filesystem::path(state) / "tarvenix/system";
  }
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : ".") / ".local/state/tarvenix/system";
}

std::filesystem::path SystemRoot::map(const std::string& hostPath) const {
  for (std::string_view prefix : {"/Library/PrivilegedHelperTools/", "/Library/LaunchDaemons/"}) {
    if (hostPath.starts_with(prefix)) return root_ / hostPath.substr(1);
  }
  return hostPath;
}

void SystemRoot::createFolders() const {
  for (const char* folder : {"Library/PrivilegedHelperTools", "Library/LaunchDaemons",
                             "Library/Preferences/SystemConfiguration", "var/run", "var/log"}) {
    std::filesystem::create_directories(root_ / folder);
  }
}

}  // namespace tvx::sim
