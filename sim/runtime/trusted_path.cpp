/*
 * Judges whether a path is under the sole control of root or the effective user, answering with an
 * empty text or the reason why not. Each thing is opened with O_PATH and then examined through
 * that descriptor, so a name swapped after the open does not change what is judged. Below a root,
 * the walk opens each component relative to the folder just judged and stops at the first failure.
 */
#include "runtime/trusted_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

namespace tvx::sim {

namespace {

// Closes the descriptor it holds when it goes or takes another.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { reset(-1); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes the old descriptor first, so `fd` must not be the one already held. A negative value is
  // held but not closed.
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

std::string openFailure(const std::filesystem::path& path, int error) {
  if (error == ENOENT) return path.string() + " is missing";
  return path.string() + " cannot be opened: " + std::strerror(error);
}

// Why what `fd` names (reached as `path`) is not trusted as a `kind`; empty when it is.
std::string judge(int fd, const std::filesystem::path& path, TrustedPath::Kind kind) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return path.string() + " cannot be examined: " + std::strerror(errno);
  // O_PATH with O_NOFOLLOW opens a link itself instead of failing, so links below the root are
  // caught here.
  if (S_ISLNK(st.st_mode)) return path.string() + " is a link";
  if (kind == TrustedPath::Kind::folder && !S_ISDIR(st.st_mode)) {
    return path.string() + " is not a folder";
  }
  if (kind == TrustedPath::Kind::file && !S_ISREG(st.st_mode)) {
    return path.string() + " is not a regular file";
  }
  if (!TrustedPath::trustedOwner(st.st_uid)) return path.string() + " is owned by another user";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return path.string() + " can be written by group or others";
  }
  return {};
}

}  // namespace

bool TrustedPath::trustedOwner(uid_t uid) {
  return uid == 0 || uid == ::geteuid();
}

std::string TrustedPath::checkRoot(const std::filesystem::path& root) {
  Descriptor fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return openFailure(root, errno);
  return judge(fd.get(), root, Kind::folder);
}

std::string TrustedPath::check(const std::filesystem::path& root, const std::filesystem::path& path,
                               Kind kind) {
  // Compares text only: with root /r, /r/Library/a gives Library/a, /r gives "." and /s gives
  // "../s"; the last two are refused.
  std::filesystem::path relative = path.lexically_relative(root);
  if (relative.empty() || *relative.begin() == ".." || *relative.begin() == ".") {
    return path.string() + " is not inside " + root.string();
  }
  Descriptor folder(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return openFailure(root, errno);
  if (std::string why = judge(folder.get(), root, Kind::folder); !why.empty()) return why;
  std::filesystem::path reached = root;
  for (auto it = relative.begin(); it != relative.end(); ++it) {
    bool last = std::next(it) == relative.end();
    reached /= *it;
    // A ".." further in survives the test above: /r/a/../b gives a/../b, and opening it would
    // climb back out of a folder.
    if (*it == "..") return path.string() + " is not inside " + root.string();
    int next = ::openat(folder.get(), it->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return openFailure(reached, errno);
    folder.reset(next);
    if (std::string why = judge(folder.get(), reached, last ? kind : Kind::folder); !why.empty()) {
      return why;
    }
  }
  return {};
}

}  // namespace tvx::sim
