#include "runtime/system_root.h"

#include <sys/stat.h>

#include <cerrno>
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

namespace {

// Makes `folder` when it is missing, with exactly 0755 (whatever the umask). Throws as
// std::filesystem does.
void makeFolder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0755) == 0) {
    if (::chmod(folder.c_str(), 0755) == 0) return;
  } else if (errno == EEXIST) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    errno = ENOTDIR;
  }
  throw std::filesystem::filesystem_error("cannot make the folder", folder,
                                          std::error_code(errno, std::generic_category()));
}

}  // namespace

void SystemRoot::createRoot() const {
  if (root_.has_parent_path()) std::filesystem::create_directories(root_.parent_path());
  makeFolder(root_);
}

void SystemRoot::createFolders() const {
  createRoot();
  for (const char* folder : {"Library/PrivilegedHelperTools", "Library/LaunchDaemons",
                             "Library/Preferences/SystemConfiguration", "var/run", "var/log"}) {
    std::filesystem::path made = root_;
    for (const auto& part : std::filesystem::path(folder)) makeFolder(made /= part);
  }
}

}  // namespace tvx::sim
