#include "xpc/helper_launcher.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/clean_exec.h"

namespace tvx::sim {

namespace {

// Reports `error` through the pipe and ends the process. Async-signal-safe.
[[noreturn]] void failChild(int pipe, int error) {
  [[maybe_unused]] ssize_t n = ::write(pipe, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

std::string launchDetached(const std::filesystem::path& program,
                           const std::vector<std::string>& arguments) {
  // Everything the children need is prepared before the fork: after it only async-signal-safe
  // calls are made.
  common::CleanExec exec(program.string(), arguments);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  pid_t first = ::fork();
  if (first < 0) {
    int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::string("fork: ") + std::strerror(error);
  }
  if (first == 0) {
    // The app's descriptors go first: its sockets must not outlive it in a child that is still
    // on its way to the exec (a client would reach a listener nobody serves).
    ::close(report[0]);
    exec.closeFrom(3, report[1]);
    if (::setsid() < 0) failChild(report[1], errno);
    pid_t second = ::fork();
    if (second < 0) failChild(report[1], errno);
    if (second > 0) ::_exit(0);
    if (int error = exec.cleanSlate(); error != 0) failChild(report[1], error);
    failChild(report[1], exec.exec());
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes without a word when the exec succeeds (close-on-exec).
  int error = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof error)) return exec.program() + ": " + std::strerror(error);
  return {};
}

}  // namespace tvx::sim
