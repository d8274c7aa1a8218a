/*
 * Connects a stream socket to a path and puts each failure into words; the caller owns the
 * descriptor it gets.
 */
#include "ui_console/unix_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tvx::ui {

int connectUnixSocket(const std::filesystem::path& path, std::string& why) {
  sockaddr_un address{};
  // An equal length is refused too, as the zeroed field must keep a NUL after the path.
  if (path.native().size() >= sizeof(address.sun_path)) {
    why = "the socket path is too long: " + path.string();
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = std::string("cannot make a socket: ") + std::strerror(errno);
    return -1;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    // Built before close(), which may change errno.
    why = "cannot connect to " + path.string() + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace tvx::ui
