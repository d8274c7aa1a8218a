/*
 * Holds an exclusive flock on one file for as long as an object lives. acquire opens the file,
 * tries the lock without waiting and hands the descriptor to the object, whose destructor closes
 * it and so lets the lock go. The file stays on disk afterwards, so its presence says nothing
 * about a running instance.
 */
#include "appkit/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tvx::sim {

Result<InstanceLock, InstanceLock::Error> InstanceLock::acquire(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return Error{false, "cannot open the lock file " + path.string() + ": " + std::strerror(errno)};
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // close may change errno, so the reason is saved first.
    int code = errno;
    ::close(fd);
    if (code == EWOULDBLOCK) {
      return Error{true, "another instance holds the lock file " + path.string()};
    }
    return Error{false, "cannot lock " + path.string() + ": " + std::strerror(code)};
  }
  // The holder's process identifier, for a person looking at the file.
  std::string pid = std::to_string(::getpid()) + "\n";
  // Written only once the lock is held, so a refused second instance leaves the holder's
  // identifier alone. A failed write is ignored because the lock does not depend on the text.
  if (::ftruncate(fd, 0) == 0) {
    ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
    (void)written;
  }
  return InstanceLock(fd);
}

InstanceLock::~InstanceLock() {
  // A moved-from object holds -1 and closes nothing, so the descriptor is closed once.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tvx::sim
