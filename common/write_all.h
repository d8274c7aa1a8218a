#pragma once

#include <cstddef>
#include <string_view>

namespace tvx::common {

// Writes the `size` bytes at `data` to the file descriptor `fd`, going on after a short write or
// an interrupted one. False on failure, errno saying why (EIO when the descriptor takes nothing).
// Blocks as the descriptor does. For files, pipes and terminals; sockets of the simulated system
// are written through Asio.
bool writeAll(int fd, const void* data, std::size_t size);
inline bool writeAll(int fd, std::string_view text) {
  return writeAll(fd, text.data(), text.size());
}

}  // namespace tvx::common
