#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>

namespace tvx::testing {

// Runs `steps` in a child process in which a file can grow to `limit` bytes and no further, as
// when the disk is full (RLIMIT_FSIZE): a write that crosses the limit is cut short there and
// the next one fails. `steps` may call the function it is given to lift the limit again (space
// came back). Returns whether the child got through `steps` and exited normally. The steps run
// in a forked copy of this process: they may write files, and nothing they change in memory
// reaches the test.
inline bool withFullDiskAt(
    std::uint64_t limit,
    const std::function<void(const std::function<void()>& spaceFreed)>& steps) {
  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
    rlimit given{};
    ::getrlimit(RLIMIT_FSIZE, &given);
    rlimit full{static_cast<rlim_t>(limit), given.rlim_max};
    if (::setrlimit(RLIMIT_FSIZE, &full) != 0) ::_exit(2);
    steps([given] { ::setrlimit(RLIMIT_FSIZE, &given); });
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace tvx::testing
