#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>

namespace tvx::testing {

// The address of the Unix socket at `path`, cut to what sun_path holds.
inline sockaddr_un unixAddress(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

// Connects the Unix stream socket `fd` to `path`; false when it cannot. The socket stays the
// caller's either way.
inline bool connectUnixSocket(int fd, const std::filesystem::path& path) {
  sockaddr_un address = unixAddress(path);
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace tvx::testing
