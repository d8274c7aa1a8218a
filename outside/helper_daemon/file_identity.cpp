/*
 * Takes a file's identity from stat data, handed in or fetched by path, and compares two
 * identities field by field.
 */
#include "helper_daemon/file_identity.h"

#include <fcntl.h>

#include "helper_daemon/open_resolved.h"
#include "helper_daemon/unique_fd.h"

namespace tvx::daemon {

FileIdentity FileIdentity::of(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

std::optional<FileIdentity> FileIdentity::atPath(const std::string& path) {
  // c_str() would end at an embedded NUL and name another, shorter path.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  // O_PATH asks for no read permission on the file itself, and fstat on the descriptor describes
  // the very file that was opened.
  UniqueFd fd(openResolved(AT_FDCWD, path.c_str(), O_PATH | O_CLOEXEC,
                           RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return std::nullopt;
  return of(st);
}

bool FileIdentity::operator==(const FileIdentity& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
         changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

}  // namespace tvx::daemon
