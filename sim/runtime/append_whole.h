#pragma once

#include <cstddef>

namespace tvx::sim {

// Appends the `size` bytes at `data` to the regular file open for appending at `fd`, whole or
// not at all: when only part of them reaches the file (a full disk), the file is cut back to
// where they began, so that what follows never continues a cut record. The caller is the file's
// only writer meanwhile. False on failure, errno saying why.
bool appendWhole(int fd, const void* data, std::size_t size);

}  // namespace tvx::sim
