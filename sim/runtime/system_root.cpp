/*
 * Maps two host folders into the root and builds the folder tree there. createFolders() goes
 * through createRoot() first, then makes each path level by level with makeFolder(), which accepts
 * folders that already exist.
 */
#include "runtime/system_root.h"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>

namespace tvx::sim {

std::filesystem::path SystemRoot::map(const std::string& hostPath) const {
  for (std::string_view prefix : {"/Library/PrivilegedHelperTools/", "/Library/LaunchDaemons/"}) {
    // The leading slash is dropped because joining an absolute path would discard the root:
    // "/Library/LaunchDaemons/a.plist" becomes R/Library/LaunchDaemons/a.plist.
    if (hostPath.starts_with(prefix)) return root() / hostPath.substr(1);
  }
  return hostPath;
}

namespace {

// Makes `folder` when it is missing, with exactly 0755 (whatever the umask). Throws as
// std::filesystem does.
void makeFolder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0755) == 0) {
    // When chmod fails, control falls to the throw below with its errno.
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
  if (root().has_parent_path()) std::filesystem::create_directories(root().parent_path());
  makeFolder(root());
}

void SystemRoot::createFolders() const {
  createRoot();
  for (const char* folder : {"Library/PrivilegedHelperTools", "Library/LaunchDaemons",
                             "Library/Preferences/SystemConfiguration", "var/run", "var/log"}) {
    std::filesystem::path made = root();
    // `made` grows by one part per step: R/var, then R/var/run; for var/log, R/var is found and
    // accepted.
    for (const auto& part : std::filesystem::path(folder)) makeFolder(made /= part);
  }
}

}  // namespace tvx::sim
