#include "helper_daemon/staging_area.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "helper_daemon/trusted_open.h"

namespace tvx::daemon {

namespace {

// How deep the sweep goes below PARENT; a run leaves two levels.
constexpr int kSweepDepth = 8;

std::vector<std::string> entriesOf(int folder) {
  std::vector<std::string> names;
  int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return names;
  }
  while (const dirent* entry = ::readdir(listing)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(listing);
  return names;
}

// Removes `name` in `folder` and, for a folder, what is in it down to `depth` levels, never
// following a link. Whether it is gone.
bool removeEntry(int folder, const std::string& name, int depth) {
  if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) return true;
  if (errno != EISDIR || depth == 0) return false;
  UniqueFd inner(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!inner.valid()) return false;
  for (const std::string& entry : entriesOf(inner.get()))
    removeEntry(inner.get(), entry, depth - 1);
  return ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

}  // namespace

StagingArea::StagingArea(std::filesystem::path parent) : parent_(std::move(parent)) {}

std::string StagingArea::prepareLocked() {
  const uid_t user = ::geteuid();
  const gid_t group = ::getegid();
  auto reached = openTrustedFolder(parent_.parent_path().string(), user, true);
  if (!reached) return reached.error();
  const int above = reached.value().get();
  const std::string name = parent_.filename().string();
  const std::string shown = parent_.string();

  // Nobody but root and the daemon can make or change entries in `above`: working by name in
  // it is safe.
  struct stat st {};
  if (::fstatat(above, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
    if (::unlinkat(above, name.c_str(), 0) != 0) return shown + ": " + std::strerror(errno);
  }
  if (::mkdirat(above, name.c_str(), 0700) != 0 && errno != EEXIST) {
    return shown + ": " + std::strerror(errno);
  }
  if (::fstatat(above, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return shown + ": " + std::strerror(errno);
  }
  if ((st.st_uid != user || st.st_gid != group) &&
      ::fchownat(above, name.c_str(), user, group, AT_SYMLINK_NOFOLLOW) != 0) {
    return shown + " cannot be given to the daemon: " + std::strerror(errno);
  }
  if ((st.st_mode & 07777) != 0700 && ::fchmodat(above, name.c_str(), 0700, 0) != 0) {
    return shown + " cannot be made private: " + std::strerror(errno);
  }
  UniqueFd folder(::openat(above, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid() || ::fstat(folder.get(), &st) != 0) {
    return shown + ": " + std::strerror(errno);
  }
  if (st.st_uid != user || st.st_gid != group || (st.st_mode & 07777) != 0700) {
    return shown + " is not private";
  }

  struct stat held {};
  if (folder_.valid() && ::fstat(folder_.get(), &held) == 0 && held.st_dev == st.st_dev &&
      held.st_ino == st.st_ino) {
    return {};
  }
  // A new PARENT (at the start, or one that replaced the folder this daemon held).
  ::flock(folder.get(), LOCK_SH);
  folder_ = std::move(folder);
  return {};
}

std::string StagingArea::prepareAndSweep() {
  std::lock_guard lock(mutex_);
  if (std::string why = prepareLocked(); !why.empty()) return why;
  // Alone with PARENT (no other daemon holds its lock): what is there was left by earlier runs.
  if (::flock(folder_.get(), LOCK_EX | LOCK_NB) == 0) {
    for (const std::string& entry : entriesOf(folder_.get())) {
      removeEntry(folder_.get(), entry, kSweepDepth);
    }
    ::flock(folder_.get(), LOCK_SH);
  }
  return {};
}

Result<std::filesystem::path, std::string> StagingArea::makeRunFolder() {
  std::lock_guard lock(mutex_);
  if (closed_) return std::string("the daemon is ending");
  if (std::string why = prepareLocked(); !why.empty()) return why;
  std::string pattern = (parent_ / "install.XXXXXX").string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) return parent_.string() + ": " + std::strerror(errno);
  current_ = std::filesystem::path(name.data());
  return *current_;
}

void StagingArea::removeLocked(const std::filesystem::path& folder) {
  if (folder_.valid() && folder.parent_path() == parent_) {
    removeEntry(folder_.get(), folder.filename().string(), 1);
  }
  if (current_ == folder) current_.reset();
}

void StagingArea::remove(const std::filesystem::path& folder) {
  std::lock_guard lock(mutex_);
  removeLocked(folder);
}

void StagingArea::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  if (current_) removeLocked(*current_);
}

}  // namespace tvx::daemon
