/*
 * Opens files and folders by walking an absolute path from "/" one component at a time, each
 * opened relative to the descriptor of the folder just checked, so a later rename cannot swap in
 * something unchecked. Both entry points split the path first, then share the same walk, and add
 * their own stricter checks on the last object. Checks read the open descriptor with fstat, not
 * the name. Helpers report a refusal as text, where an empty text means the check passed.
 */
#include "helper_daemon/trusted_open.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tvx::daemon {

namespace {

bool trustedOwner(uid_t owner, uid_t daemonUser) {
  return owner == 0 || owner == daemonUser;
}

// Mode 0775 leaves 020 under this mask and is refused; 0755 leaves 0 and passes.
constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;

// Why the folder `name` cannot be passed through, or an empty text.
std::string checkFolder(int fd, const std::string& name, uid_t daemonUser) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return name + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return name + " is not a folder";
  if (!trustedOwner(st.st_uid, daemonUser)) return name + " has an untrusted owner";
  // Root's 01777 passes, while the same mode on a folder owned by the daemon's user does not.
  bool stickyRootFolder = st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
  if ((st.st_mode & kWritableByOthers) != 0 && !stickyRootFolder) {
    return name + " is writable by others";
  }
  return {};
}

// Starts after the leading slash and drops empty parts: "/a//b/" gives "a" and "b", and "/" gives
// nothing.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// Checks `path` and cuts it into its components.
Result<std::vector<std::string>, std::string> plainComponents(const std::string& path) {
  if (path.empty() || path.front() != '/') return path + " is not an absolute path";
  // The system calls take c_str(), which ends at the first NUL, so the name opened would differ
  // from the one checked.
  if (path.find('\0') != std::string::npos) return std::string("the path holds a NUL byte");
  std::vector<std::string> parts = components(path);
  for (const std::string& part : parts) {
    // O_NOFOLLOW does not stop "..", which would leave the folder just checked.
    if (part == "." || part == "..") return path + " is not a plain path";
  }
  return parts;
}

// Walks from "/" through the first `count` components of `parts`, checking every folder,
// making missing ones when `create` is set. Returns the last folder reached.
Result<UniqueFd, std::string> walkFolders(const std::vector<std::string>& parts, std::size_t count,
                                          uid_t daemonUser, bool create) {
  // O_PATH needs no read permission on the folder, yet serves fstat and openat.
  UniqueFd folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return std::string("/: ") + std::strerror(errno);
  std::string walked = "/";
  if (std::string why = checkFolder(folder.get(), walked, daemonUser); !why.empty()) return why;

  for (std::size_t i = 0; i < count; ++i) {
    // Kept for messages only; the opens use the descriptor and the single component.
    walked += (walked.size() > 1 ? "/" : "") + parts[i];
    constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd next(::openat(folder.get(), parts[i].c_str(), kFlags));
    if (!next.valid() && errno == ENOENT && create) {
      // EEXIST means another process made the entry first; the open and check below then judge it
      // like any other.
      if (::mkdirat(folder.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
        return walked + ": " + std::strerror(errno);
      }
      next.reset(::openat(folder.get(), parts[i].c_str(), kFlags));
    }
    if (!next.valid()) {
      if (errno == ENOTDIR || errno == ELOOP) return walked + " is a link or not a folder";
      return walked + ": " + std::strerror(errno);
    }
    // Must pass before `next` becomes the base of the following openat.
    if (std::string why = checkFolder(next.get(), walked, daemonUser); !why.empty()) return why;
    folder = std::move(next);
  }
  return folder;
}

}  // namespace

Result<UniqueFd, std::string> openTrusted(const std::string& path, uid_t daemonUser) {
  auto checked = plainComponents(path);
  if (!checked) return checked.error();
  const std::vector<std::string>& parts = checked.value();
  if (parts.empty()) return path + " names no file";
  // Stops one short, since the last component is the file: "/a/b/f" walks two folders.
  auto reached = walkFolders(parts, parts.size() - 1, daemonUser, false);
  if (!reached) return reached.error();
  UniqueFd folder = std::move(reached).value();

  // O_NONBLOCK keeps a FIFO from blocking the open until a writer comes, before the file type can
  // be checked.
  UniqueFd file(::openat(folder.get(), parts.back().c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) {
    if (errno == ELOOP) return path + " is a link";
    return path + ": " + std::strerror(errno);
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return path + ": " + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return path + " is not a regular file";
  if (!trustedOwner(st.st_uid, daemonUser)) return path + " has an untrusted owner";
  if ((st.st_mode & kWritableByOthers) != 0) return path + " is writable by others";
  return file;
}

Result<UniqueFd, std::string> openTrustedFolder(const std::string& path, uid_t daemonUser,
                                                bool create) {
  auto checked = plainComponents(path);
  if (!checked) return checked.error();
  const std::vector<std::string>& parts = checked.value();
  auto reached = walkFolders(parts, parts.size(), daemonUser, create);
  if (!reached) return reached.error();
  struct stat st {};
  if (::fstat(reached.value().get(), &st) != 0) return path + ": " + std::strerror(errno);
  // The walk lets a sticky root folder through, so a 01777 folder as the final one is refused
  // here.
  if ((st.st_mode & kWritableByOthers) != 0) return path + " is writable by others";
  return reached;
}

}  // namespace tvx::daemon
