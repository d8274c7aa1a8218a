// The installer runner's own last check: the caller must still be running when the installer
// is about to start, whatever the service saw when the request came.

#include "helper_daemon/installer_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "fakes/temp_dir.h"

namespace tvx::daemon {
namespace {

using testing::TempDir;

// A process that has ended (and been reaped), held by a descriptor taken while it ran.
std::shared_ptr<const PeerProcess> endedProcess(pid_t& pid) {
  pid = ::fork();
  if (pid == 0) ::_exit(0);
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ::waitpid(pid, nullptr, 0);
  if (fd < 0) return nullptr;
  return std::make_shared<const PeerProcess>(UniqueFd(fd));
}

std::shared_ptr<const PeerProcess> thisProcess() {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
  if (fd < 0) return nullptr;
  return std::make_shared<const PeerProcess>(UniqueFd(fd));
}

// A signed installer in a folder of its own and a runner that verifies against its key.
class InstallerRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    crypto_sign_keypair(publicKey.data(), secretKey.data());
    ASSERT_EQ(staging.prepareAndSweep(), "");
    runner = std::make_unique<InstallerRunner>(staging, publicKey, log);
  }
  void TearDown() override { runner->shutdown(std::chrono::milliseconds(200)); }

  // Writes the installer `script` (a shell script) and its signature.
  void writeInstaller(const std::string& script) {
    installer = dir.write("installer.sh", "#!/bin/sh\n" + script);
    ::chmod(installer.c_str(), 0755);
    std::string contents = TempDir::read(installer);
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr,
                         reinterpret_cast<const std::uint8_t*>(contents.data()), contents.size(),
                         secretKey.data());
    std::ofstream(installer.string() + ".sig", std::ios::binary)
        .write(reinterpret_cast<const char*>(signature.data()), signature.size());
  }

  // Runs one job and waits for the runner's answer.
  std::optional<std::string> run(std::int32_t processId,
                                 std::shared_ptr<const PeerProcess> caller) {
    std::promise<std::optional<std::string>> outcome;
    auto refused =
        runner->start(UpdateInstaller::Job{installer.string(), processId, ::geteuid(), ::getegid(),
                                           std::move(caller)},
                      [&](std::optional<std::string> error) { outcome.set_value(error); });
    if (refused) return refused->why;
    auto answer = outcome.get_future();
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      return std::optional<std::string>("no answer");
    }
    return answer.get();
  }

  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> publicKey{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secretKey{};
  TempDir dir;
  std::filesystem::path installer;
  StagingArea staging{dir / "staging"};
  DaemonLog log{UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC))};
  std::unique_ptr<InstallerRunner> runner;
};

TEST_F(InstallerRunnerTest, AnInstallerRunsOnlyWhileItsCallerIsRunning) {
  std::filesystem::path ran = dir / "ran";
  writeInstaller("echo \"$@\" > '" + ran.string() + "'\n");

  pid_t ended = -1;
  auto endedCaller = endedProcess(ended);
  ASSERT_NE(endedCaller, nullptr);
  EXPECT_EQ(run(ended, endedCaller), std::string(UpdateInstaller::kNotCallersProcess));
  EXPECT_FALSE(std::filesystem::exists(ran)) << "the installer ran for a caller that had ended";

  auto living = thisProcess();
  ASSERT_NE(living, nullptr);
  EXPECT_EQ(run(::getpid(), living), std::nullopt);
  EXPECT_EQ(TempDir::read(ran), "--pid " + std::to_string(::getpid()) + " --pidfd 3\n");
}

// The id alone could name another process by the time the installer uses it: the installer is
// handed its caller's process descriptor, which names the caller for good, and nothing else.
TEST_F(InstallerRunnerTest, TheInstallerIsHandedItsCallersProcessDescriptor) {
  std::filesystem::path seen = dir / "seen";
  writeInstaller("exec > '" + seen.string() +
                 "'\nreadlink /proc/$$/fd/3\ngrep '^Pid:' /proc/$$/fdinfo/3\n"
                 "for fd in 4 5 6 7 8 9; do [ -e /proc/$$/fd/$fd ] && echo \"also $fd\"; done\n"
                 "exit 0\n");
  auto living = thisProcess();
  ASSERT_NE(living, nullptr);
  EXPECT_EQ(run(::getpid(), living), std::nullopt);
  EXPECT_EQ(TempDir::read(seen), "anon_inode:[pidfd]\nPid:\t" + std::to_string(::getpid()) + "\n");
}

}  // namespace
}  // namespace tvx::daemon
