#include "helper_daemon/client_file.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "helper_daemon/open_resolved.h"

namespace tvx::daemon {

namespace {

// The calling thread's file-system identity as the client's for as long as it lives. setfsuid
// and setfsgid act on the calling thread only and report the previous value, never an error:
// whether a switch took is read back with an invalid id, which changes nothing.
class ClientIdentity {
 public:
  ClientIdentity(uid_t uid, gid_t gid) : ownUid_(::geteuid()), ownGid_(::getegid()) {
    ::setfsgid(gid);
    ::setfsuid(uid);
    switched_ = current() == std::make_pair(uid, gid);
  }
  ~ClientIdentity() {
    ::setfsuid(ownUid_);
    ::setfsgid(ownGid_);
  }
  ClientIdentity(const ClientIdentity&) = delete;
  ClientIdentity& operator=(const ClientIdentity&) = delete;

  bool switched() const { return switched_; }

  // Whether the thread has its own identity again.
  static bool restored() { return current() == std::make_pair(::geteuid(), ::getegid()); }

 private:
  static std::pair<uid_t, gid_t> current() {
    return {static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))),
            static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1)))};
  }

  const uid_t ownUid_;
  const gid_t ownGid_;
  bool switched_ = false;
};

Result<UniqueFd, ClientFileError> openAs(const std::string& path, uid_t uid, gid_t gid) {
  ClientIdentity identity(uid, gid);
  if (!identity.switched()) return ClientFileError{ClientFileError::Kind::identity};
  // Reached, not opened: an O_PATH descriptor runs no driver and no fifo code.
  UniqueFd reached(
      openResolved(AT_FDCWD, path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, RESOLVE_NO_MAGICLINKS));
  if (!reached.valid()) {
    if (errno == ELOOP) return ClientFileError{ClientFileError::Kind::link};
    return ClientFileError{ClientFileError::Kind::cannotOpen, errno};
  }
  struct stat st {};
  if (::fstat(reached.get(), &st) != 0) {
    return ClientFileError{ClientFileError::Kind::cannotOpen, errno};
  }
  if (S_ISLNK(st.st_mode)) return ClientFileError{ClientFileError::Kind::link};
  if (!S_ISREG(st.st_mode)) return ClientFileError{ClientFileError::Kind::notRegular};
  // The same file opened for reading, its permissions checked against the client's identity.
  std::string again = "/proc/self/fd/" + std::to_string(reached.get());
  UniqueFd file(
      openResolved(AT_FDCWD, again.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
  if (!file.valid()) return ClientFileError{ClientFileError::Kind::cannotOpen, errno};
  return file;
}

}  // namespace

Result<UniqueFd, ClientFileError> openAsClient(const std::string& path, uid_t uid, gid_t gid) {
  if (path.find('\0') != std::string::npos) {
    return ClientFileError{ClientFileError::Kind::cannotOpen, EINVAL};
  }
  Result<UniqueFd, ClientFileError> result = openAs(path, uid, gid);
  if (!ClientIdentity::restored()) {
    // Nothing may run on with another identity: this is a fault the daemon cannot recover from.
    ::abort();
  }
  return result;
}

bool dropSupplementaryGroups() {
  // The system call itself, not the C library's wrapper, which would change every thread.
  if (::syscall(SYS_setgroups, 0, nullptr) == 0) return true;
  return ::getgroups(0, nullptr) == 0;
}

}  // namespace tvx::daemon
