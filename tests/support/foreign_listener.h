#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>

#include "support/unix_socket.h"

namespace tvx::testing {

// A listener planted by another user at a socket path: a process that binds the path (as root,
// so that it may sit in a folder of root's), hands the socket file to `uid` when `ownsFile`,
// becomes `uid` before it listens (the kernel then names that user as the peer of whoever
// connects), accepts every connection and counts what it receives. Needs root. The process is
// killed when the object goes.
class ForeignListener {
 public:
  ForeignListener(const std::filesystem::path& path, uid_t uid, gid_t gid, bool ownsFile) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    sockaddr_un address = unixAddress(path);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls in the child.
      ::close(report[0]);
      int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ::unlink(path.c_str());
      if (listener < 0 ||
          ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
          (ownsFile && ::chown(address.sun_path, uid, gid) != 0) ||
          ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0 ||
          ::listen(listener, 64) != 0) {
        ::_exit(1);
      }
      tell(report[1], 'L');
      pollfd fds[65] = {{listener, POLLIN, 0}};
      nfds_t count = 1;
      for (;;) {
        if (::poll(fds, count, -1) < 0) continue;
        if ((fds[0].revents & POLLIN) != 0 && count < 65) {
          int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
          if (client >= 0) {
            fds[count++] = {client, POLLIN, 0};
            tell(report[1], 'C');
          }
        }
        for (nfds_t i = 1; i < count; ++i) {
          if (fds[i].revents == 0) continue;
          char buffer[4096];
          ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
          if (n > 0) {
            tell(report[1], 'D');
          } else {
            tell(report[1], 'E');
            ::close(fds[i].fd);
            fds[i] = fds[--count];
            --i;
          }
        }
      }
    }
    ::close(report[1]);
    report_ = report[0];
    listening_ = pid_ > 0 && next(std::chrono::seconds(10)) == 'L';
  }
  ~ForeignListener() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (report_ >= 0) ::close(report_);
  }
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  bool listening() const { return listening_; }

  // Takes in what the listener has reported so far.
  void update() {
    while (char event = next(std::chrono::milliseconds(0))) {
      if (event == 'C') ++connections_;
      if (event == 'D') ++reads_;
      if (event == 'E') ++ended_;
    }
  }
  // Connections accepted, reads that brought bytes, and connections that the other side
  // closed, as of the last update(). A connection's bytes are counted before its end.
  std::size_t connections() const { return connections_; }
  std::size_t readsWithBytes() const { return reads_; }
  std::size_t ended() const { return ended_; }

 private:
  static void tell(int fd, char event) { [[maybe_unused]] ssize_t n = ::write(fd, &event, 1); }

  // The next event within `limit`, or 0.
  char next(std::chrono::milliseconds limit) {
    pollfd p{report_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return 0;
    char event = 0;
    return ::read(report_, &event, 1) == 1 ? event : 0;
  }

  pid_t pid_ = -1;
  int report_ = -1;
  bool listening_ = false;
  std::size_t connections_ = 0;
  std::size_t reads_ = 0;
  std::size_t ended_ = 0;
};

}  // namespace tvx::testing
