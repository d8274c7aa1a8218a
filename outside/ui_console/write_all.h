#pragma once

#include <string_view>

namespace tvx::ui {

// Writes all of `text` to the file descriptor `fd`, going on after a short write or an
// interrupted one. False on failure, errno saying why. Blocks as the descriptor does.
bool writeAll(int fd, std::string_view text);

}  // namespace tvx::ui
