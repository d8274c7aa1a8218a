#include "runtime/append_whole.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tvx::sim {

bool appendWhole(int fd, const void* data, std::size_t size) {
  const char* next = static_cast<const char*>(data);
  std::size_t written = 0;
  errno = 0;
  while (written < size) {
    ssize_t n = ::write(fd, next + written, size - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  if (written == size) return true;
  int error = errno != 0 ? errno : EIO;
  // What reached the file ends it: its start is the file's end less that.
  struct stat st {};
  if (written > 0 && ::fstat(fd, &st) == 0) {
    [[maybe_unused]] int ignored = ::ftruncate(fd, st.st_size - static_cast<off_t>(written));
  }
  errno = error;
  return false;
}

}  // namespace tvx::sim
