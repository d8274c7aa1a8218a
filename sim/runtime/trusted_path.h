#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace tvx::sim {

// What the simulated system trusts to have been put in place by the administrator, as the
// platform's service manager does for a privileged job: files and folders that nobody but root
// can change, or, where the simulation runs unprivileged, nobody but root and the user it runs
// as. Each must be owned by one of them and writable by no group and no other user; below the
// system root, none may be a link. Checks are made on descriptors opened one folder at a time
// without following links, so a name swapped on the way is seen. Stateless; any thread.
class TrustedPath {
 public:
  enum class Kind { folder, file };

  // Root, or the effective user of this process.
  static bool trustedOwner(uid_t uid);

  // Empty when the folder `root` itself is trusted (links on the way to it are followed);
  // otherwise why not, as "PATH is owned by another user" or the like.
  static std::string checkRoot(const std::filesystem::path& root);

  // Empty when `root`, every folder from it down to `path` and `path` itself are trusted, and
  // `path` is of `kind` (a regular file for `file`); otherwise why not, naming the first that
  // fails ("PATH is missing" when it does not exist). `path` must lie below `root`.
  static std::string check(const std::filesystem::path& root, const std::filesystem::path& path,
                           Kind kind);
};

}  // namespace tvx::sim
