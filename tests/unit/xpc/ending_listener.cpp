// Stands for a daemon whose exit has begun while its listening socket is still open (a killed
// process closes its descriptors one by one): it listens on SOCKET, then its main thread ends
// while another thread keeps the socket, accepting connections and reading each to its end. For
// every connection it appends "connection BYTES" to REPORT, BYTES the number of bytes that the
// connection brought. Runs until it is killed.
//
//   xpc_ending_listener SOCKET REPORT

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(argv[1]) >= sizeof address.sun_path) return 2;
  std::strcpy(address.sun_path, argv[1]);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::unlink(argv[1]);
  if (listener < 0 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0) {
    return 1;
  }
  std::string report = argv[2];
  std::thread([listener, report] {
    for (;;) {
      int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::size_t bytes = 0;
      char buffer[4096];
      for (ssize_t n; (n = ::read(client, buffer, sizeof buffer)) > 0;) {
        bytes += static_cast<std::size_t>(n);
      }
      ::close(client);
      std::string line = "connection " + std::to_string(bytes) + "\n";
      int out = ::open(report.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (out >= 0) {
        [[maybe_unused]] ssize_t n = ::write(out, line.data(), line.size());
        ::close(out);
      }
    }
  }).detach();
  ::pthread_exit(nullptr);
}
