/*
 * Loops over write() until every byte is taken; on failure, part of the data may already be
 * written.
 */
#include "common/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace tvx::common {

bool writeAll(int fd, const void* data, std::size_t size) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t written = ::write(fd, next, size);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return false;
    // A return of 0 sets no errno, and retrying could spin forever.
    if (written == 0) {
      errno = EIO;
      return false;
    }
    next += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace tvx::common
