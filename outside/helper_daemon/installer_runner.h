#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "daemon_log.h"
#include "update_installer.h"

namespace tvx::daemon {

// Runs an installer only when it is what the update key signed. The installer at PATH is opened
// without following a link and must be a regular file of at most kMaxSize bytes; its detached
// Ed25519 signature, the 64 bytes of PATH.sig, is opened the same way. The installer is copied
// into a fresh private staging folder, the copy is verified against the update public key, and
// only the copy runs: without a shell, with the environment PATH=/usr/bin:/bin alone, standard
// streams on /dev/null, no other descriptors, and the arguments `--pid PID`. One installer runs
// at a time. Thread-safe.
class InstallerRunner : public UpdateInstaller {
 public:
  static constexpr std::uint64_t kMaxSize = 512ull * 1024 * 1024;

  static constexpr std::string_view kNotAbsolute = "The installer path is not absolute.";
  static constexpr std::string_view kIsLink = "The installer is a symbolic link.";
  static constexpr std::string_view kCannotOpen = "The installer cannot be opened: ";
  static constexpr std::string_view kNotRegular = "The installer is not a regular file.";
  static constexpr std::string_view kTooLarge = "The installer is too large.";
  static constexpr std::string_view kNoSignature =
      "The installer's signature is missing or malformed.";
  static constexpr std::string_view kBadSignature =
      "The installer's signature does not verify against the update key.";
  static constexpr std::string_view kStagingFailed = "The installer cannot be staged: ";
  static constexpr std::string_view kStartFailed = "The installer cannot be started.";
  static constexpr std::string_view kExitedPrefix = "The installer exited with status ";
  static constexpr std::string_view kKilledPrefix = "The installer was ended by signal ";

  // `stagingParent` is created (mode 0700) when missing and must be private to the daemon.
  InstallerRunner(std::filesystem::path stagingParent, std::array<std::uint8_t, 32> publicKey,
                  DaemonLog& log);

  std::optional<std::string> install(const std::string& path, std::int32_t processId) override;

 private:
  std::optional<std::string> installLocked(const std::string& path, std::int32_t processId);

  const std::filesystem::path stagingParent_;
  const std::array<std::uint8_t, 32> publicKey_;
  DaemonLog& log_;
  std::mutex mutex_;
};

}  // namespace tvx::daemon
