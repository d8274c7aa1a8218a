#include "installer_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "client_file.h"
#include "unique_fd.h"

namespace tvx::daemon {

namespace {

bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The text of a failed open of the client's file, as far as the client may be told.
std::string openRefusal(const ClientFileError& error) {
  switch (error.kind) {
    case ClientFileError::Kind::identity:
      return std::string(InstallerRunner::kCannotOpen) + "the caller's identity cannot be taken";
    case ClientFileError::Kind::link:
      return std::string(InstallerRunner::kIsLink);
    case ClientFileError::Kind::notRegular:
      return std::string(InstallerRunner::kNotRegular);
    case ClientFileError::Kind::cannotOpen:
      break;
  }
  return std::string(InstallerRunner::kCannotOpen) + std::strerror(error.error);
}

// Removes the run folder when it goes away.
class RunFolder {
 public:
  RunFolder(StagingArea& staging, std::filesystem::path folder)
      : staging_(staging), folder_(std::move(folder)) {}
  ~RunFolder() { staging_.remove(folder_); }
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;

  std::string file() const { return (folder_ / StagingArea::kFileName).string(); }

 private:
  StagingArea& staging_;
  std::filesystem::path folder_;
};

}  // namespace

InstallerRunner::InstallerRunner(StagingArea& staging, std::array<std::uint8_t, 32> publicKey,
                                 DaemonLog& log)
    : staging_(staging), publicKey_(publicKey), log_(log) {
  if (::sodium_init() < 0) log_.write("the signature library does not start");
  worker_ = std::thread([this] { work(); });
}

InstallerRunner::~InstallerRunner() {
  if (!shutDown_) shutdown(std::chrono::seconds(1));
}

std::optional<std::string> InstallerRunner::start(Job job, Done done) {
  std::lock_guard lock(mutex_);
  if (ending_) return std::string(kEnding);
  if (busy_) return std::string(kBusy);
  busy_ = true;
  pending_ = Pending{std::move(job), std::move(done)};
  wake_.notify_one();
  return std::nullopt;
}

void InstallerRunner::work() {
  // Files are opened here with a client's user and group only.
  if (!dropSupplementaryGroups()) {
    log_.write(
        "the installer thread keeps supplementary groups; clients' files are opened "
        "with them");
  }
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return pending_.has_value() || ending_; });
    if (ending_) break;
    Pending pending = std::move(*pending_);
    pending_.reset();
    lock.unlock();
    std::optional<std::string> failure = run(pending.job);
    log_.write(failure ? "update refused or failed: " + *failure : "update installed");
    // Free before the reply leaves, so that a request sent on the reply is not refused.
    lock.lock();
    busy_ = false;
    idle_.notify_all();
    lock.unlock();
    pending.done(std::move(failure));
    pending = {};
    lock.lock();
  }
  busy_ = false;
  idle_.notify_all();
}

bool InstallerRunner::waitIdle(std::unique_lock<std::mutex>& lock,
                               std::chrono::milliseconds limit) {
  return idle_.wait_for(lock, limit, [this] { return !busy_; });
}

void InstallerRunner::shutdown(std::chrono::milliseconds grace) {
  shutDown_ = true;
  std::unique_lock lock(mutex_);
  ending_ = true;
  pending_.reset();
  wake_.notify_all();
  if (child_ > 0) ::kill(-child_, SIGTERM);
  bool idle = waitIdle(lock, grace);
  if (!idle) {
    if (child_ > 0) ::kill(-child_, SIGKILL);
    idle = waitIdle(lock, grace);
  }
  lock.unlock();
  if (idle) {
    worker_.join();
  } else {
    log_.write("the installer thread does not end; leaving it");
    worker_.detach();
  }
  staging_.close();
}

std::optional<std::string> InstallerRunner::run(const Job& job) {
  if (job.path.empty() || job.path.front() != '/') return std::string(kNotAbsolute);
  auto opened = openAsClient(job.path, job.uid, job.gid);
  if (!opened) {
    if (opened.error().kind == ClientFileError::Kind::identity) {
      log_.write("the installer thread cannot take a caller's identity");
    }
    return openRefusal(opened.error());
  }
  UniqueFd installer = std::move(opened).value();
  struct stat st {};
  if (::fstat(installer.get(), &st) != 0) return std::string(kNotRegular);
  if (static_cast<std::uint64_t>(st.st_size) > kMaxSize) return std::string(kTooLarge);

  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  {
    auto signatureFile = openAsClient(job.path + ".sig", job.uid, job.gid);
    struct stat sst {};
    if (!signatureFile || ::fstat(signatureFile.value().get(), &sst) != 0 ||
        sst.st_size != static_cast<off_t>(signature.size()) ||
        ::read(signatureFile.value().get(), signature.data(), signature.size()) !=
            static_cast<ssize_t>(signature.size())) {
      return std::string(kNoSignature);
    }
  }
  if (ending_) return std::string(kEnding);

  auto folder = staging_.makeRunFolder();
  if (!folder) return std::string(kStagingFailed) + folder.error();
  RunFolder staged(staging_, folder.value());

  // The copy, not the original, is verified and run: nobody else can change it.
  std::uint64_t size = 0;
  {
    UniqueFd copy(
        ::open(staged.file().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!copy.valid()) return std::string(kStagingFailed) + std::strerror(errno);
    std::vector<std::uint8_t> buffer(1 << 16);
    for (;;) {
      if (ending_) return std::string(kEnding);
      ssize_t n = ::read(installer.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::string(kStagingFailed) + std::strerror(errno);
      if (n == 0) break;
      size += static_cast<std::uint64_t>(n);
      if (size > kMaxSize) return std::string(kTooLarge);
      if (!writeAll(copy.get(), buffer.data(), static_cast<std::size_t>(n))) {
        return std::string(kStagingFailed) + std::strerror(errno);
      }
    }
    if (::fsync(copy.get()) != 0) return std::string(kStagingFailed) + std::strerror(errno);
  }

  bool verified = false;
  {
    UniqueFd copy(::open(staged.file().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!copy.valid()) return std::string(kStagingFailed) + std::strerror(errno);
    if (size == 0) {
      static const std::uint8_t kEmpty = 0;
      verified = crypto_sign_verify_detached(signature.data(), &kEmpty, 0, publicKey_.data()) == 0;
    } else {
      void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, copy.get(), 0);
      if (mapped == MAP_FAILED) return std::string(kStagingFailed) + std::strerror(errno);
      verified =
          crypto_sign_verify_detached(signature.data(), static_cast<const std::uint8_t*>(mapped),
                                      size, publicKey_.data()) == 0;
      ::munmap(mapped, size);
    }
  }
  if (!verified) return std::string(kBadSignature);

  int status = runInstaller(staged.file(), job.processId, *job.caller);
  if (status == kShuttingDown) return std::string(kEnding);
  if (status == kCallerEnded) return std::string(kNotCallersProcess);
  if (status < 0) return std::string(kStartFailed);
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return std::string(kExitedPrefix) + std::to_string(WEXITSTATUS(status)) + ".";
  }
  if (WIFSIGNALED(status)) {
    return std::string(kKilledPrefix) + std::to_string(WTERMSIG(status)) + ".";
  }
  return std::string(kStartFailed);
}

int InstallerRunner::runInstaller(const std::string& program, std::int32_t processId,
                                  const PeerProcess& caller) {
  std::string pid = std::to_string(processId);
  const char* argv[] = {program.c_str(), "--pid", pid.c_str(), "--pidfd", "3", nullptr};
  const char* envp[] = {"PATH=/usr/bin:/bin", nullptr};
  long maxFd = ::sysconf(_SC_OPEN_MAX);
  if (maxFd < 0 || maxFd > 65536) maxFd = 65536;
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  sigset_t nothing;
  sigemptyset(&nothing);
  const int callerFd = caller.descriptor();

  // The child says on this pipe why it did not reach the exec; the exec closes it unwritten.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return kNotStarted;
  pid_t child;
  {
    // Forked under the lock, so that shutdown() either sees the child's group or stops the run
    // before it starts.
    std::lock_guard lock(mutex_);
    child = ending_ ? -1 : ::fork();
    if (child < 0) {
      ::close(report[0]);
      ::close(report[1]);
      return ending_ ? kShuttingDown : kNotStarted;
    }
    if (child == 0) {
      // Only async-signal-safe calls from here to exec.
      ::setpgid(0, 0);
      ::sigaction(SIGPIPE, &defaultAction, nullptr);
      ::sigprocmask(SIG_SETMASK, &nothing, nullptr);
      // The caller's descriptor becomes 3 (kept across the exec) and the report pipe 4 (closed
      // by it); each is first copied out of the way of the other.
      int callerCopy = ::fcntl(callerFd, F_DUPFD_CLOEXEC, 5);
      int reportCopy = ::fcntl(report[1], F_DUPFD_CLOEXEC, 5);
      if (callerCopy < 0 || reportCopy < 0 || ::dup2(callerCopy, 3) != 3 ||
          ::dup2(reportCopy, 4) != 4 || ::fcntl(4, F_SETFD, FD_CLOEXEC) != 0) {
        ::_exit(127);
      }
#ifdef SYS_close_range
      if (::syscall(SYS_close_range, 5u, ~0u, 0u) != 0)
#endif
      {
        for (long fd = 5; fd < maxFd; ++fd) ::close(static_cast<int>(fd));
      }
      auto fail = [](int why) {
        [[maybe_unused]] ssize_t n = ::write(4, &why, sizeof why);
        ::_exit(127);
      };
      int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (null < 0) fail(kNotStarted);
      if (::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) fail(kNotStarted);
      if (null > 4) ::close(null);
      if (::chdir("/") != 0) fail(kNotStarted);
      // The last check, in the installer's own process: its caller is still running (the
      // descriptor becomes readable when the process ends).
      pollfd ended{3, POLLIN, 0};
      int ready;
      do {
        ready = ::poll(&ended, 1, 0);
      } while (ready < 0 && errno == EINTR);
      if (ready != 0) fail(kCallerEnded);
      ::execve(argv[0], const_cast<char* const*>(argv), const_cast<char* const*>(envp));
      fail(kNotStarted);
    }
    ::setpgid(child, child);
    child_ = child;
  }
  ::close(report[1]);
  int why = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &why, sizeof why);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  std::lock_guard lock(mutex_);
  child_ = 0;
  if (n == static_cast<ssize_t>(sizeof why))
    return why == kCallerEnded ? kCallerEnded : kNotStarted;
  return waited == child ? status : kNotStarted;
}

}  // namespace tvx::daemon
