#pragma once

#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tvx::daemon {

// openat2, which the C library does not wrap: opens `path` (relative to the folder `folder`, or
// AT_FDCWD) with `flags`, resolving the path only as `resolve` (RESOLVE_* flags) allows, and
// again when interrupted. The new descriptor, or -1 with errno set.
inline int openResolved(int folder, const char* path, int flags, std::uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = resolve;
  int fd;
  do {
    fd = static_cast<int>(::syscall(SYS_openat2, folder, path, &how, sizeof how));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace tvx::daemon
