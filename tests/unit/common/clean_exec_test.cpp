#include "common/clean_exec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/temp_dir.h"
#include "unit/xpc/launch_probe_report.h"

namespace tvx::common {
namespace {

using testing::TempDir;

// A parent with signals ignored, another blocked, a descriptor open that the program must not
// get and one that it must: the program (a probe that reports what it was started with) starts
// with none of the parent's state but the kept descriptor.
TEST(CleanExec, TheProgramStartsWithNothingOfItsParentButWhatItKeeps) {
  TempDir dir;
  std::filesystem::path probe = dir.path() / "probe";
  std::filesystem::copy_file(TVX_LAUNCH_PROBE, probe);
  CleanExec exec(probe.string(), {"--first", "second"});

  struct sigaction ignore {};
  struct sigaction before {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &before), 0);
  // A signal that the C library keeps for itself (below SIGRTMIN), which its sigaction() will not
  // touch, left ignored by the system call itself (the kernel's layout: handler, flags,
  // restorer, mask).
  const int reserved = SIGRTMIN - 1;
  struct {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
  } kernelIgnore{SIG_IGN, 0, nullptr, 0}, kernelBefore{};
  ASSERT_EQ(::syscall(SYS_rt_sigaction, reserved, &kernelIgnore, &kernelBefore, 8), 0);
  sigset_t blocked;
  sigset_t mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  ASSERT_EQ(::sigprocmask(SIG_BLOCK, &blocked, &mask), 0);
  int inherited = ::open("/dev/null", O_RDONLY);  // not closed on exec
  int kept = ::fcntl(inherited, F_DUPFD, 20);
  ASSERT_GE(inherited, 3);
  ASSERT_EQ(kept, 20);

  pid_t child = ::fork();
  if (child == 0) {
    exec.closeFrom(3, kept);
    if (exec.cleanSlate() != 0) ::_exit(126);
    exec.exec();
    ::_exit(127);
  }
  ::sigaction(SIGUSR1, &before, nullptr);
  ::syscall(SYS_rt_sigaction, reserved, &kernelBefore, nullptr, 8);
  ::sigprocmask(SIG_SETMASK, &mask, nullptr);
  ::close(inherited);
  ::close(kept);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  auto report = testing::readLaunchReport(probe.string() + ".report");
  EXPECT_EQ(report["arg"], (std::vector<std::string>{"--first", "second"}));
  EXPECT_EQ(report["env"], std::vector<std::string>{"PATH=/usr/bin:/bin"});
  EXPECT_EQ(report["fd"], (std::vector<std::string>{"0", "1", "2", "20"}));
  EXPECT_EQ(report["stdin"], std::vector<std::string>{"/dev/null"});
  EXPECT_EQ(report["cwd"], std::vector<std::string>{"/"});
  EXPECT_EQ(report["sigblk"], std::vector<std::string>{"0000000000000000"});
  EXPECT_EQ(report["sigign"], std::vector<std::string>{"0000000000000000"});
}

TEST(CleanExec, AProgramThatCannotRunSaysWhy) {
  CleanExec exec("/nonexistent/program", {});
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  pid_t child = ::fork();
  if (child == 0) {
    int error = exec.exec();
    [[maybe_unused]] ssize_t n = ::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(report[1]);
  int error = 0;
  EXPECT_EQ(::read(report[0], &error, sizeof error), static_cast<ssize_t>(sizeof error));
  EXPECT_EQ(error, ENOENT);
  ::close(report[0]);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace tvx::common
