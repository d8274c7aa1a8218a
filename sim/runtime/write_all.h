#pragma once

#include <cstddef>

namespace tvx::sim {

// Writes the `size` bytes at `data` to the file descriptor `fd`, going on after a short write or
// an interrupted one. False on failure, errno saying why. Blocks as the descriptor does. For
// files and standard streams; sockets are written through Asio.
bool writeAll(int fd, const void* data, std::size_t size);

}  // namespace tvx::sim
