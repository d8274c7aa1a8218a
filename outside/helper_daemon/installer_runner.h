#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "helper_daemon/daemon_log.h"
#include "helper_daemon/staging_area.h"
#include "helper_daemon/unique_fd.h"
#include "helper_daemon/update_installer.h"

namespace tvx::daemon {

// Runs an installer only when it is what the update key signed, one run at a time, on one
// worker thread of its own that lives as long as the runner. A job asked for while another is
// running is refused at once (kBusy). The installer at PATH and its detached Ed25519 signature,
// the 64 bytes of PATH.sig, are opened with the caller's rights (openAsClient): never following
// a last-component link, non-blocking, regular files only, the installer at most kMaxSize bytes.
// The installer is copied into a fresh run folder of the staging area, the copy is verified
// against the update public key, and only the copy runs: in a process group of its own, without
// a shell, with the environment PATH=/usr/bin:/bin alone, standard streams on /dev/null, the
// caller's process descriptor as descriptor 3 and no other, and the arguments
// `--pid PID --pidfd 3`. The caller is checked through its descriptor in the installer's own
// process, after everything else and just before the exec: the installer starts only while its
// caller runs, and from then on it holds a descriptor that names the caller for good (a process
// id can be given to another process once its own has ended; the installer acts on its caller
// through the descriptor, never through the id). The run folder is removed when the run ends,
// whichever way. Thread-safe.
class InstallerRunner : public UpdateInstaller {
 public:
  static constexpr std::uint64_t kMaxSize = 512ull * 1024 * 1024;

  static constexpr std::string_view kBusy =
      "Another update is being installed; ask again when it has finished.";
  static constexpr std::string_view kEnding = "The helper is ending; the update did not run.";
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

  InstallerRunner(StagingArea& staging, std::array<std::uint8_t, 32> publicKey, DaemonLog& log);
  // Shuts down (with a grace of one second) when not done yet.
  ~InstallerRunner() override;

  std::optional<Refusal> start(Job job, Done done) override;

  // At the daemon's exit: refuses every later job; a run in progress stops where it is (an
  // installer already running gets SIGTERM in its process group, and SIGKILL once `grace` has
  // passed); its run folder is removed. Returns within about twice `grace` even when the worker
  // is stuck, having then removed the run folder itself. A job cut short still has its `done`
  // run with an error when the worker gets that far. Call once, from the thread that owns the
  // runner.
  void shutdown(std::chrono::milliseconds grace);

 private:
  struct Pending {
    Job job;
    Done done;
  };

  // How a run ends, as its steps report it. `proceed` lets run() take the next step; every
  // other value ends the run, with the text that describe() gives it.
  enum class End {
    proceed,
    installed,
    ending,
    notAbsolute,
    isLink,
    cannotOpen,
    notRegular,
    tooLarge,
    noSignature,
    badSignature,
    stagingFailed,
    startFailed,
    callerEnded,
    exited,
    killed,
  };
  // A step's end, and what its text adds: why the system refused (cannotOpen, stagingFailed),
  // the exit status (exited) or the signal (killed).
  struct Step {
    Step() = default;
    Step(End end, std::string detail = {}) : end(end), detail(std::move(detail)) {}

    End end = End::proceed;
    std::string detail;
  };
  using Signature = std::array<std::uint8_t, 64>;

  void work();
  // The steps below in turn; absent when the installer ran and exited with status 0.
  std::optional<std::string> run(const Job& job);
  // Opens the installer and reads its signature, with the caller's rights.
  Step open(const Job& job, UniqueFd& installer, Signature& signature);
  // Copies the installer to `copy`, a file of its own in a fresh run folder; `size` its size.
  Step stage(int installer, const std::string& copy, std::uint64_t& size);
  // Verifies the copy against the update key.
  Step verify(const std::string& copy, std::uint64_t size, const Signature& signature) const;
  // Runs `program --pid PID --pidfd 3` with `caller`'s descriptor as 3, once the installer's
  // process has seen the caller running, and waits for it: proceeds with its wait `status`.
  Step launch(const std::string& program, std::int32_t processId, const PeerProcess& caller,
              int& status);
  // What the installer's wait status says.
  static Step describeExit(int status);
  // The text of a run's end; absent for `installed`.
  static std::optional<std::string> describe(const Step& step);
  bool waitIdle(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit);

  StagingArea& staging_;
  const std::array<std::uint8_t, 32> publicKey_;
  DaemonLog& log_;

  std::mutex mutex_;
  std::condition_variable wake_;  // a job or the end for the worker
  std::condition_variable idle_;  // the worker finished its job
  std::optional<Pending> pending_;
  bool busy_ = false;  // a job is pending or running
  std::atomic<bool> ending_{false};
  pid_t child_ = 0;  // the running installer's process group
  bool shutDown_ = false;
  std::thread worker_;  // last: starts once everything above exists
};

}  // namespace tvx::daemon
