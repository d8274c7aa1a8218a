#include "xpc/helper_launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace tvx::sim {

namespace {

// Reports `error` through the pipe and ends the process. Async-signal-safe.
[[noreturn]] void failChild(int pipe, int error) {
  [[maybe_unused]] ssize_t n = ::write(pipe, &error, sizeof error);
  ::_exit(127);
}

// Closes every descriptor from 3 up, except `keep`. Async-signal-safe.
void closeInherited(int keep, long maxFd) {
#ifdef SYS_close_range
  bool ranged =
      (keep <= 3 || ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u) == 0) &&
      ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u) == 0;
  if (ranged) return;
#endif
  for (long fd = 3; fd < maxFd; ++fd) {
    if (fd != keep) ::close(static_cast<int>(fd));
  }
}

}  // namespace

std::string launchDetached(const std::filesystem::path& program,
                           const std::vector<std::string>& arguments) {
  // Everything the children need is prepared before the fork: after it only async-signal-safe
  // calls are made.
  std::string path = program.string();
  std::vector<const char*> argv;
  argv.push_back(path.c_str());
  for (const std::string& a : arguments) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  const char* envp[] = {"PATH=/usr/bin:/bin", nullptr};
  long maxFd = ::sysconf(_SC_OPEN_MAX);
  if (maxFd < 0 || maxFd > 65536) maxFd = 65536;
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  sigset_t nothing;
  sigemptyset(&nothing);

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
    closeInherited(report[1], maxFd);
    if (::setsid() < 0) failChild(report[1], errno);
    pid_t second = ::fork();
    if (second < 0) failChild(report[1], errno);
    if (second > 0) ::_exit(0);
    for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &defaultAction, nullptr);
    ::sigprocmask(SIG_SETMASK, &nothing, nullptr);
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0) failChild(report[1], errno);
    if (::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) {
      failChild(report[1], errno);
    }
    if (null > 2) ::close(null);
    if (::chdir("/") != 0) failChild(report[1], errno);
    ::execve(argv[0], const_cast<char* const*>(argv.data()), const_cast<char* const*>(envp));
    failChild(report[1], errno);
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
  if (n == static_cast<ssize_t>(sizeof error)) return path + ": " + std::strerror(error);
  return {};
}

}  // namespace tvx::sim
