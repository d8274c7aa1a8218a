/*
 * Drains a text into a descriptor through repeated write calls.
 */
#include "write_all.h"

#include <unistd.h>

#include <cerrno>

namespace tvx::ui {

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero also counts as failure; retrying it could loop forever.
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace tvx::ui
