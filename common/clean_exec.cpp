#include "common/clean_exec.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace tvx::common {

namespace {

const char* const kEnvironment[] = {"PATH=/usr/bin:/bin", nullptr};

// Closes the descriptors from `first` to `last`, both included. Async-signal-safe.
void closeRange(int first, long last, long maxFd) {
  if (first > last) return;
#ifdef SYS_close_range
  unsigned to = last >= maxFd ? ~0u : static_cast<unsigned>(last);
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), to, 0u) == 0) return;
#endif
  for (long fd = first; fd <= last && fd < maxFd; ++fd) ::close(static_cast<int>(fd));
}

}  // namespace

CleanExec::CleanExec(std::string program, std::vector<std::string> arguments)
    : program_(std::move(program)), arguments_(std::move(arguments)) {
  argv_.push_back(program_.c_str());
  for (const std::string& a : arguments_) argv_.push_back(a.c_str());
  argv_.push_back(nullptr);
  maxFd_ = ::sysconf(_SC_OPEN_MAX);
  if (maxFd_ < 0 || maxFd_ > 65536) maxFd_ = 65536;
}

void CleanExec::closeFrom(int first, int keep) const {
  if (keep >= first) {
    closeRange(first, keep - 1, maxFd_);
    closeRange(keep + 1, maxFd_, maxFd_);
  } else {
    closeRange(first, maxFd_, maxFd_);
  }
}

int CleanExec::cleanSlate() const {
  // Through the system call itself: the C library refuses to touch the signals it keeps for its
  // own use, which a parent may still have left ignored. An action of all zero bytes is the
  // default action, no flags and an empty mask, whatever the kernel's layout of it.
  const unsigned long defaultAction[8] = {};
  for (int signal = 1; signal < NSIG; ++signal) {
    ::syscall(SYS_rt_sigaction, signal, defaultAction, nullptr, (NSIG - 1) / 8);
  }
  sigset_t nothing;
  sigemptyset(&nothing);
  ::sigprocmask(SIG_SETMASK, &nothing, nullptr);
  // Not closed on exec: when a standard stream was closed, /dev/null takes its number.
  int null = ::open("/dev/null", O_RDWR);
  if (null < 0) return errno;
  if (::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) return errno;
  if (null > 2) ::close(null);
  if (::chdir("/") != 0) return errno;
  return 0;
}

int CleanExec::exec() const {
  ::execve(argv_[0], const_cast<char* const*>(argv_.data()),
           const_cast<char* const*>(kEnvironment));
  return errno;
}

}  // namespace tvx::common
