/*
 * Puts new contents into a temporary neighbour of the target and renames it into place.
 * StagedFile::write, replace and copy choose the permissions and a callback that supplies the
 * bytes; stage() does the rest in a fixed order: create, fill, owner, mode, sync, close. The name
 * it returns belongs to one StagedFile, until commit() renames it or the destructor unlinks it.
 * Failures travel as texts, an empty text meaning success inside stage() and from commit().
 */
#include "runtime/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <utility>

#include "common/write_all.h"

namespace tvx::sim {

namespace {

// Shared by createTemporary(), which makes the names, and removeStaleTemporaries(), which
// recognises them by length.
constexpr std::size_t kSuffixLength = 6;  // after the dot

// Reads errno, so it must run before any cleanup call that could overwrite it.
std::string errnoText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// The mode and owner a staged file gets.
struct Permissions {
  mode_t createMode;           // the temporary file is created with it, less the umask
  std::optional<mode_t> mode;  // given afterwards, whatever the umask
  // Given afterwards, before the mode, when the file does not have them already.
  std::optional<std::pair<uid_t, gid_t>> owner;
};

// A new file of its own beside `path` (`path`, a dot, six random characters) created with
// `mode` (less the umask); its name in `name`. -1 when none can be made.
int createTemporary(const std::filesystem::path& path, mode_t mode, std::string& name) {
  static constexpr char kCharacters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937 random{std::random_device{}()};
  // The bounds are inclusive and sizeof counts the terminating NUL: 62 characters give sizeof 63
  // and a last index of 61.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kCharacters - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = path.string() + ".";
    for (std::size_t i = 0; i < kSuffixLength; ++i) name += kCharacters[pick(random)];
    // O_EXCL refuses a name that is already taken, even by a link, so an existing file is never
    // opened here.
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    // Only a taken name is worth another try; any other error returns -1 at once with errno intact
    // for the caller's text.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Creates a temporary file beside `path`, lets `fill` write it, gives it its owner and mode and
// syncs it. Returns the temporary file's name, or why it failed (having removed the file).
Result<std::filesystem::path, std::string> stage(const std::filesystem::path& path,
                                                 const Permissions& permissions,
                                                 const std::function<std::string(int fd)>& fill) {
  std::string name;
  int fd = createTemporary(path, permissions.createMode, name);
  if (fd < 0) return errnoText(path.parent_path().string());
  std::string failure = fill(fd);
  if (failure.empty() && permissions.owner) {
    // The owner first: a change of owner clears the set-user-id and set-group-id bits.
    struct stat made {};
    auto [uid, gid] = *permissions.owner;
    if (::fstat(fd, &made) != 0 ||
        ((made.st_uid != uid || made.st_gid != gid) && ::fchown(fd, uid, gid) != 0)) {
      failure = errnoText("keep the owner of " + path.string());
    }
  }
  // fchmod ignores the umask. Coming after the fill, it opens a file created 0600 to others only
  // once its contents are complete.
  if (failure.empty() && permissions.mode && ::fchmod(fd, *permissions.mode) != 0) {
    failure = errnoText("chmod " + path.string());
  }
  // Synced before the caller can rename it, or a crash might leave the final name on a file whose
  // data never reached the disk.
  if (failure.empty() && ::fsync(fd) != 0) failure = errnoText("fsync");
  // close() stands first in the condition so that it runs on every path; an earlier failure keeps
  // its own text.
  if (::close(fd) != 0 && failure.empty()) failure = errnoText("close");
  if (!failure.empty()) {
    ::unlink(name.c_str());
    return failure;
  }
  return std::filesystem::path(name);
}

// The callback holds a reference to `path` and a view of `contents`, so both must outlive it;
// stage() calls it before returning.
std::function<std::string(int)> writing(const std::filesystem::path& path,
                                        std::string_view contents) {
  return [&path, contents](int fd) {
    return common::writeAll(fd, contents.data(), contents.size()) ? std::string()
                                                                  : errnoText(path.string());
  };
}

}  // namespace

Result<StagedFile, std::string> StagedFile::write(const std::filesystem::path& path,
                                                  std::string_view contents, mode_t mode) {
  auto staged = stage(path, Permissions{0600, mode, std::nullopt}, writing(path, contents));
  if (!staged) return staged.error();
  return StagedFile(path, std::move(staged).value());
}

Result<StagedFile, std::string> StagedFile::replace(const std::filesystem::path& path,
                                                    std::string_view contents, mode_t newFileMode) {
  // With no later mode set, the umask applies at creation: 0666 under a umask of 022 gives 0644.
  Permissions permissions{newFileMode, std::nullopt, std::nullopt};
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100644
    // becomes 0644.
    permissions = {0600, existing.st_mode & 07777,
                   std::make_pair(existing.st_uid, existing.st_gid)};
  }
  auto staged = stage(path, permissions, writing(path, contents));
  if (!staged) return staged.error();
  return StagedFile(path, std::move(staged).value());
}

Result<StagedFile, std::string> StagedFile::copy(const std::filesystem::path& source,
                                                 const std::filesystem::path& path, mode_t mode) {
  // Opened before anything is staged, so an unreadable source leaves no temporary file behind.
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errnoText(source.string());
  auto staged = stage(path, Permissions{0600, mode, std::nullopt}, [&](int out) {
    char buffer[1 << 16];
    for (;;) {
      // A read may return less than the buffer holds; just those n bytes are written, and only 0
      // ends the copy.
      ssize_t n = ::read(in, buffer, sizeof buffer);
      if (n == 0) return std::string();
      if (n < 0) {
        if (errno == EINTR) continue;
        return errnoText(source.string());
      }
      if (!common::writeAll(out, buffer, static_cast<std::size_t>(n)))
        return errnoText(path.string());
    }
  });
  ::close(in);
  if (!staged) return staged.error();
  return StagedFile(path, std::move(staged).value());
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : path_(std::move(other.path_)), temporary_(std::move(other.temporary_)) {
  // A moved-from path need not be empty, and a name left here would make this destructor unlink
  // the file the new object owns.
  other.temporary_.clear();
}

StagedFile::~StagedFile() {
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

std::string StagedFile::commit() {
  // Catches a second commit and a commit on a moved-from object.
  if (temporary_.empty()) return "nothing staged for " + path_.string();
  std::string failure;
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
    failure = errnoText(path_.string());
    ::unlink(temporary_.c_str());
  }
  // Cleared on both outcomes, since the name is no longer this object's and the destructor must
  // not unlink it.
  temporary_.clear();
  return failure;
}

std::string replaceFileAtomically(const std::filesystem::path& path, std::string_view contents,
                                  mode_t newFileMode) {
  auto staged = StagedFile::replace(path, contents, newFileMode);
  return staged ? staged.value().commit() : staged.error();
}

// Must not run while another writer is staging for `path`: its live temporary file matches too,
// and its commit would then fail.
int removeStaleTemporaries(const std::filesystem::path& path) {
  const std::string prefix = path.filename().string() + ".";
  // For "state.json" the prefix has 11 characters, so only names of 17 can match.
  const std::size_t length = prefix.size() + kSuffixLength;
  DIR* folder = ::opendir(path.parent_path().c_str());
  if (folder == nullptr) return 0;
  int removed = 0;
  while (const dirent* entry = ::readdir(folder)) {
    std::string_view name(entry->d_name);
    if (name.size() != length || name.substr(0, prefix.size()) != prefix) continue;
    struct stat st {};
    // Looks at the entry itself, so a link to a regular file is skipped.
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
