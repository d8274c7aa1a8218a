// The installer runner's own last check: the caller must still be running when the installer
// is about to start, whatever the service saw when the request came.

#include "installer_runner.h"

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

TEST(InstallerRunnerTest, AnInstallerRunsOnlyWhileItsCallerIsRunning) {
  ASSERT_GE(sodium_init(), 0);
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> publicKey{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secretKey{};
  crypto_sign_keypair(publicKey.data(), secretKey.data());

  TempDir dir;
  std::filesystem::path ran = dir / "ran";
  std::filesystem::path installer =
      dir.write("installer.sh", "#!/bin/sh\necho \"$@\" > '" + ran.string() + "'\n");
  ::chmod(installer.c_str(), 0755);
  std::string contents = TempDir::read(installer);
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr,
                       reinterpret_cast<const std::uint8_t*>(contents.data()), contents.size(),
                       secretKey.data());
  std::ofstream(installer.string() + ".sig", std::ios::binary)
      .write(reinterpret_cast<const char*>(signature.data()), signature.size());

  StagingArea staging(dir / "staging");
  ASSERT_EQ(staging.prepareAndSweep(), "");
  DaemonLog log(UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC)));
  InstallerRunner runner(staging, publicKey, log);

  // One job per case, the runner's answer awaited before the next.
  auto run = [&](std::int32_t processId, std::shared_ptr<const PeerProcess> caller) {
    std::promise<std::optional<std::string>> outcome;
    auto refused =
        runner.start(UpdateInstaller::Job{installer.string(), processId, ::geteuid(), ::getegid(),
                                          std::move(caller)},
                     [&](std::optional<std::string> error) { outcome.set_value(error); });
    if (refused) return refused;
    auto answer = outcome.get_future();
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      return std::optional<std::string>("no answer");
    }
    return answer.get();
  };

  pid_t ended = -1;
  auto endedCaller = endedProcess(ended);
  ASSERT_NE(endedCaller, nullptr);
  EXPECT_EQ(run(ended, endedCaller), std::string(UpdateInstaller::kNotCallersProcess));
  EXPECT_FALSE(std::filesystem::exists(ran)) << "the installer ran for a caller that had ended";

  auto living = thisProcess();
  ASSERT_NE(living, nullptr);
  EXPECT_EQ(run(::getpid(), living), std::nullopt);
  EXPECT_EQ(TempDir::read(ran), "--pid " + std::to_string(::getpid()) + "\n");
  runner.shutdown(std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace tvx::daemon
