// The floor of the app's start-up: a program that does nothing but bind a Unix socket at the
// path it is given, listen, and accept (closing each connection) until it is killed.
//
//   bare_listener PATH

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, argv[1], sizeof(address.sun_path) - 1);
  ::unlink(argv[1]);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return 1;
  if (::listen(fd, 16) != 0) return 1;
  for (;;) {
    int client = ::accept(fd, nullptr, nullptr);
    if (client >= 0) ::close(client);
  }
}
