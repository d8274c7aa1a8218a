#include "xpc/process_ending.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tvx::sim {

namespace {

// The kernel's flag of a task that has begun to exit (PF_EXITING in its sched.h).
constexpr unsigned kExiting = 0x4;

}  // namespace

bool processEnding(pid_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // "PID (NAME) STATE PPID PGRP SESSION TTY TPGID FLAGS ...": NAME may hold anything, so the
  // fields are read after its last parenthesis; they all come within the first few hundred bytes.
  char stat[512];
  ssize_t n;
  do {
    n = ::read(fd, stat, sizeof stat - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  stat[n] = '\0';
  const char* fields = std::strrchr(stat, ')');
  char state = 0;
  unsigned flags = 0;
  if (fields == nullptr ||
      std::sscanf(fields + 1, " %c %*d %*d %*d %*d %*d %u", &state, &flags) != 2) {
    return false;
  }
  return state == 'Z' || state == 'X' || (flags & kExiting) != 0;
}

}  // namespace tvx::sim
