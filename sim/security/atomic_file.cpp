/*
 * Replaces files in two phases: a temporary file beside the target is filled, given its mode and
 * synced, and a later commit renames it over the target. Plain contents and copies differ in the
 * function that fills the file. A StagedFile owns its temporary file until the commit and removes
 * it if it goes without one. Temporary files left by a process that died in between are found
 * again by the shape of their names.
 */
#include "security/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

namespace tvx::sim {

namespace {

constexpr std::string_view kTemporarySuffix = ".XXXXXX";

std::string errnoText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// A short write moves on by what was taken: of 100 bytes with 60 written, the next round offers
// the last 40. A call that failed with EINTR wrote nothing and is repeated as it was.
bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Creates a temporary file beside `path`, lets `fill` write it, sets `mode` and syncs it.
// Returns the temporary file's name, or why it failed (having removed the file).
Result<std::filesystem::path, std::string> stage(const std::filesystem::path& path, mode_t mode,
                                                 const std::function<std::string(int fd)>& fill) {
  std::string pattern = path.string() + std::string(kTemporarySuffix);
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkostemp replaces the six X in place, so `name` must be a writable, terminated buffer. The
  // file starts with mode 0600; the later fchmod sets `mode` exactly, as the umask does not apply
  // to it.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return errnoText(path.parent_path().string());
  std::string failure = fill(fd);
  if (failure.empty() && ::fchmod(fd, mode) != 0) failure = errnoText("chmod");
  // Synced before any rename, so that after a crash the target's name does not lead to contents
  // that never reached the disk.
  if (failure.empty() && ::fsync(fd) != 0) failure = errnoText("fsync");
  // Closes after an earlier failure too, but keeps the first reason.
  if (::close(fd) != 0 && failure.empty()) failure = errnoText("close");
  if (!failure.empty()) {
    ::unlink(name.data());
    return failure;
  }
  return std::filesystem::path(name.data());
}

}  // namespace

Result<StagedFile, std::string> StagedFile::write(const std::filesystem::path& path,
                                                  std::string_view contents, mode_t mode) {
  auto staged = stage(path, mode, [&](int fd) {
    return writeAll(fd, contents.data(), contents.size()) ? std::string()
                                                          : errnoText(path.string());
  });
  if (!staged) return staged.error();
  return StagedFile(path, std::move(staged).value());
}

Result<StagedFile, std::string> StagedFile::copy(const std::filesystem::path& source,
                                                 const std::filesystem::path& path, mode_t mode) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errnoText(source.string());
  auto staged = stage(path, mode, [&](int out) {
    char buffer[1 << 16];
    for (;;) {
      ssize_t n = ::read(in, buffer, sizeof buffer);
      if (n == 0) return std::string();
      if (n < 0) {
        if (errno == EINTR) continue;
        return errnoText(source.string());
      }
      if (!writeAll(out, buffer, static_cast<std::size_t>(n))) return errnoText(path.string());
    }
  });
  ::close(in);
  if (!staged) return staged.error();
  return StagedFile(path, std::move(staged).value());
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : path_(std::move(other.path_)), temporary_(std::move(other.temporary_)) {
  // A moved-from path has an unspecified value; clearing it keeps the old object's destructor from
  // removing the file the new one owns.
  other.temporary_.clear();
}

StagedFile::~StagedFile() {
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

std::string StagedFile::commit() {
  if (temporary_.empty()) return "nothing staged for " + path_.string();
  std::string failure;
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
    failure = errnoText(path_.string());
    ::unlink(temporary_.c_str());
  }
  // Cleared on success and failure alike, so the destructor has nothing left to remove and a
  // second commit reports that nothing is staged.
  temporary_.clear();
  return failure;
}

std::string writeFileAtomically(const std::filesystem::path& path, std::string_view contents,
                                mode_t mode) {
  auto staged = StagedFile::write(path, contents, mode);
  return staged ? staged.value().commit() : staged.error();
}

std::string copyFileAtomically(const std::filesystem::path& source,
                               const std::filesystem::path& path, mode_t mode) {
  auto staged = StagedFile::copy(source, path, mode);
  return staged ? staged.value().commit() : staged.error();
}

// Run this before staging for the same `path`: a temporary file still in use matches too.
int removeStaleTemporaries(const std::filesystem::path& path) {
  const std::string prefix = path.filename().string() + ".";
  // For a.plist the prefix is "a.plist." (8 characters) and the length 8 + 7 - 1 = 14, as in
  // a.plist.Ab12Cd; the 1 is the dot that both parts count.
  const std::size_t length = prefix.size() + kTemporarySuffix.size() - 1;
  DIR* folder = ::opendir(path.parent_path().c_str());
  if (folder == nullptr) return 0;
  int removed = 0;
  while (const dirent* entry = ::readdir(folder)) {
    std::string_view name(entry->d_name);
    if (name.size() != length || name.substr(0, prefix.size()) != prefix) continue;
    struct stat st {};
    if (::fstatat(::dirfd(folder), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    if (::unlinkat(::dirfd(folder), entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(folder);
  return removed;
}

}  // namespace tvx::sim
