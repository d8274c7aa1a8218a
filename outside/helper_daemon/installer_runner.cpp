/*
 * Runs one signed installer at a time on a worker thread. start() leaves a job in pending_ and
 * wakes work(), which passes it to run(): open the client's file and its signature, copy the file
 * into a private folder, verify the copy, launch it and wait for its end. The first step that does
 * not say proceed decides the text for the caller, and no text means success. mutex_ guards busy_,
 * pending_ and child_, shared by start(), the worker and shutdown(). ending_ is also read outside
 * the lock, to cut a run short between steps.
 */
#include "helper_daemon/installer_runner.h"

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

#include "common/clean_exec.h"
#include "common/write_all.h"
#include "helper_daemon/client_file.h"

namespace tvx::daemon {

namespace {

// Removes the run folder when it goes away.
class RunFolder {
 public:
  RunFolder(StagingArea& staging, std::filesystem::path folder)
      : staging_(staging), folder_(std::move(folder)) {}
  // Runs on each way out of run() after the folder was made, so a failed check or launch leaves no
  // copy to clean up elsewhere.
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
  // Started in the body, when the members the thread uses have been constructed.
  worker_ = std::thread([this] { work(); });
}

InstallerRunner::~InstallerRunner() {
  if (!shutDown_) shutdown(std::chrono::seconds(1));
}

std::optional<UpdateInstaller::Refusal> InstallerRunner::start(Job job, Done done) {
  std::lock_guard lock(mutex_);
  if (ending_) return Refusal{std::string(kEnding), std::move(done)};
  if (busy_) return Refusal{std::string(kBusy), std::move(done)};
  // Set here and not by the worker, so that a second start() arriving before the worker wakes is
  // already refused.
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
    // Ending wins over a waiting job: once shutdown() has begun, no new run is taken up.
    if (ending_) break;
    Pending pending = std::move(*pending_);
    pending_.reset();
    // The run goes on without the lock: launch() locks mutex_ itself, and shutdown() needs it to
    // signal the child.
    lock.unlock();
    std::optional<std::string> failure = run(pending.job);
    log_.write(failure ? "update refused or failed: " + *failure : "update installed");
    // Free before the reply leaves, so that a request sent on the reply is not refused.
    lock.lock();
    busy_ = false;
    idle_.notify_all();
    lock.unlock();
    std::move(pending.done).run(std::move(failure));
    // Lets go of the job and its share in the caller's process now, rather than holding them until
    // the next job.
    pending = {};
    lock.lock();
  }
  // The lock is still held after the break. This also covers a job that was accepted but never
  // taken up, for which waitIdle() would otherwise wait in vain.
  busy_ = false;
  idle_.notify_all();
}

bool InstallerRunner::waitIdle(std::unique_lock<std::mutex>& lock,
                               std::chrono::milliseconds limit) {
  // Returns at once when nothing is busy, and false only if a run is still going when the limit is
  // reached. The lock is released while waiting, so the worker can finish.
  return idle_.wait_for(lock, limit, [this] { return !busy_; });
}

// Asks the installer to end, then forces it, with the grace period allowed each time: with the
// destructor's one second the two waits last about two seconds at most.
void InstallerRunner::shutdown(std::chrono::milliseconds grace) {
  shutDown_ = true;
  std::unique_lock lock(mutex_);
  ending_ = true;
  pending_.reset();
  wake_.notify_all();
  // A negative id addresses the whole process group, so the installer's own children in it are
  // reached too. The guard matters: with child_ at 0 the signal would go to the daemon's own
  // group.
  if (child_ > 0) ::kill(-child_, SIGTERM);
  bool idle = waitIdle(lock, grace);
  if (!idle) {
    if (child_ > 0) ::kill(-child_, SIGKILL);
    idle = waitIdle(lock, grace);
  }
  lock.unlock();
  if (idle) {
    // busy_ is cleared before the reply is sent, so join() may still wait for that callback to
    // return.
    worker_.join();
  } else {
    log_.write("the installer thread does not end; leaving it");
    worker_.detach();
  }
  staging_.close();
}

std::optional<std::string> InstallerRunner::run(const Job& job) {
  UniqueFd installer;
  Signature signature{};
  Step step = open(job, installer, signature);
  // Nothing has been staged yet, so these early returns have no folder to remove.
  if (step.end != End::proceed) return describe(step);
  if (ending_) return describe({End::ending});
  auto folder = staging_.makeRunFolder();
  if (!folder) return describe({End::stagingFailed, folder.error()});
  RunFolder staged(staging_, folder.value());
  // The copy, not the original, is verified and run: nobody else can change it.
  std::uint64_t size = 0;
  int status = 0;
  step = stage(installer.get(), staged.file(), size);
  if (step.end == End::proceed) step = verify(staged.file(), size, signature);
  if (step.end == End::proceed) step = launch(staged.file(), job.processId, *job.caller, status);
  // describeExit() turns the wait status into the final outcome; it never returns proceed, so a
  // full run always ends with a definite result.
  if (step.end == End::proceed) step = describeExit(status);
  return describe(step);
}

InstallerRunner::Step InstallerRunner::open(const Job& job, UniqueFd& installer,
                                            Signature& signature) {
  // A relative path would be resolved against the daemon's working directory, not the client's.
  if (job.path.empty() || job.path.front() != '/') return {End::notAbsolute};
  auto opened = openAsClient(job.path, job.uid, job.gid);
  if (!opened) {
    const ClientFileError& error = opened.error();
    switch (error.kind) {
      case ClientFileError::Kind::identity:
        log_.write("the installer thread cannot take a caller's identity");
        return {End::cannotOpen, "the caller's identity cannot be taken"};
      case ClientFileError::Kind::link:
        return {End::isLink};
      case ClientFileError::Kind::notRegular:
        return {End::notRegular};
      case ClientFileError::Kind::cannotOpen:
        break;
    }
    return {End::cannotOpen, std::strerror(error.error)};
  }
  installer = std::move(opened).value();
  struct stat st {};
  if (::fstat(installer.get(), &st) != 0) return {End::notRegular};
  // An early refusal before any copying. The file may still grow afterwards, so stage() counts the
  // bytes again as it reads them.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxSize) return {End::tooLarge};

  auto signatureFile = openAsClient(job.path + ".sig", job.uid, job.gid);
  struct stat sst {};
  // The size must match exactly and one read must fill the array; a longer, shorter or unreadable
  // signature file counts as none.
  if (!signatureFile || ::fstat(signatureFile.value().get(), &sst) != 0 ||
      sst.st_size != static_cast<off_t>(signature.size()) ||
      ::read(signatureFile.value().get(), signature.data(), signature.size()) !=
          static_cast<ssize_t>(signature.size())) {
    return {End::noSignature};
  }
  return {};
}

InstallerRunner::Step InstallerRunner::stage(int installer, const std::string& copy,
                                             std::uint64_t& size) {
  // O_EXCL insists on a new file, and mode 0700 lets only its owner run it. The descriptor closes
  // when this function returns, before launch(), since Linux refuses to execute a file that is
  // open for writing.
  UniqueFd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!out.valid()) return {End::stagingFailed, std::strerror(errno)};
  std::vector<std::uint8_t> buffer(1 << 16);
  for (;;) {
    // Checked once per block of at most 64 KiB, so shutdown() does not have to wait for the whole
    // copy.
    if (ending_) return {End::ending};
    ssize_t n = ::read(installer, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {End::stagingFailed, std::strerror(errno)};
    if (n == 0) break;
    size += static_cast<std::uint64_t>(n);
    if (size > kMaxSize) return {End::tooLarge};
    if (!common::writeAll(out.get(), buffer.data(), static_cast<std::size_t>(n))) {
      return {End::stagingFailed, std::strerror(errno)};
    }
  }
  // Brings out write errors that the system had put off, before the copy is verified.
  if (::fsync(out.get()) != 0) return {End::stagingFailed, std::strerror(errno)};
  return {};
}

InstallerRunner::Step InstallerRunner::verify(const std::string& copy, std::uint64_t size,
                                              const Signature& signature) const {
  UniqueFd in(::open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return {End::stagingFailed, std::strerror(errno)};
  bool verified = false;
  // mmap refuses a length of 0, so an empty file is checked as a message of no bytes, with a
  // pointer to a dummy byte that is not read.
  if (size == 0) {
    static const std::uint8_t kEmpty = 0;
    verified = crypto_sign_verify_detached(signature.data(), &kEmpty, 0, publicKey_.data()) == 0;
  } else {
    // The signature check takes the message in one piece; mapping the copy spares a heap buffer of
    // its full size.
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, in.get(), 0);
    if (mapped == MAP_FAILED) return {End::stagingFailed, std::strerror(errno)};
    verified =
        crypto_sign_verify_detached(signature.data(), static_cast<const std::uint8_t*>(mapped),
                                    size, publicKey_.data()) == 0;
    ::munmap(mapped, size);
  }
  return verified ? Step{} : Step{End::badSignature};
}

InstallerRunner::Step InstallerRunner::launch(const std::string& program, std::int32_t processId,
                                              const PeerProcess& caller, int& status) {
  // Built before the fork, because preparing strings allocates memory, which the child must not
  // do. Example: process 4242 gives --pid 4242 --pidfd 3.
  common::CleanExec exec(program, {"--pid", std::to_string(processId), "--pidfd", "3"});
  const int callerFd = caller.descriptor();

  // The child says on this pipe why it did not reach the exec; the exec closes it unwritten.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return {End::startFailed};
  pid_t child;
  {
    // Forked under the lock, so that shutdown() either sees the child's group or stops the run
    // before it starts.
    std::lock_guard lock(mutex_);
    // When ending, no fork is made and -1 takes the failure path below, which then reports ending
    // rather than a failed start.
    child = ending_ ? -1 : ::fork();
    if (child < 0) {
      ::close(report[0]);
      ::close(report[1]);
      return {ending_ ? End::ending : End::startFailed};
    }
    if (child == 0) {
      // Only async-signal-safe calls from here to exec.
      ::setpgid(0, 0);
      // The caller's descriptor becomes 3 (kept across the exec) and the report pipe 4 (closed
      // by it); each is first copied out of the way of the other.
      int callerCopy = ::fcntl(callerFd, F_DUPFD_CLOEXEC, 5);
      int reportCopy = ::fcntl(report[1], F_DUPFD_CLOEXEC, 5);
      // Copies numbered 5 or higher cannot be overwritten by either dup2. Were the caller's
      // descriptor 4 and the pipe 3, a direct dup2 onto 3 would close the pipe. dup2 leaves
      // close-on-exec off, which suits 3, but 4 needs the flag set again.
      if (callerCopy < 0 || reportCopy < 0 || ::dup2(callerCopy, 3) != 3 ||
          ::dup2(reportCopy, 4) != 4 || ::fcntl(4, F_SETFD, FD_CLOEXEC) != 0) {
        ::_exit(127);
      }
      exec.closeFrom(5);
      auto fail = [](End why) {
        // So few bytes go through a pipe in one piece: the parent gets the whole value or nothing.
        [[maybe_unused]] ssize_t n = ::write(4, &why, sizeof why);
        ::_exit(127);
      };
      if (exec.cleanSlate() != 0) fail(End::startFailed);
      // The last check, in the installer's own process: its caller is still running (the
      // descriptor becomes readable when the process ends).
      pollfd ended{3, POLLIN, 0};
      int ready;
      do {
        ready = ::poll(&ended, 1, 0);
      } while (ready < 0 && errno == EINTR);
      // A timeout of 0 makes poll answer at once. Any result but 0 stops the launch, including a
      // failed poll, so doubt counts as an ended caller.
      if (ready != 0) fail(End::callerEnded);
      exec.exec();
      fail(End::startFailed);
    }
    ::setpgid(child, child);
    // Parent and child both set the group, so it exists whichever runs first. The lock is still
    // held, so shutdown() cannot see child_ before its group can be signalled.
    child_ = child;
  }
  ::close(report[1]);
  End why = End::proceed;
  ssize_t n;
  do {
    // Blocks until the child reports or its write end closes. A read of 0 bytes means the exec
    // went through, or the child left with 127 before it could report; the wait status then tells
    // which.
    n = ::read(report[0], &why, sizeof why);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  pid_t waited;
  do {
    // Waits without the lock, for as long as the installer runs, so that shutdown() can signal it
    // meanwhile.
    waited = ::waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  std::lock_guard lock(mutex_);
  child_ = 0;
  // A report outranks the wait status, which would only show the child's exit code 127.
  if (n == static_cast<ssize_t>(sizeof why)) {
    return {why == End::callerEnded ? End::callerEnded : End::startFailed};
  }
  return waited == child ? Step{} : Step{End::startFailed};
}

InstallerRunner::Step InstallerRunner::describeExit(int status) {
  // Example: exit code 3 gives exited with "3", and death by SIGTERM gives killed with "15". An
  // installer that shutdown() stops that way is thus reported as killed, not as ending.
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {End::installed};
    return {End::exited, std::to_string(WEXITSTATUS(status))};
  }
  if (WIFSIGNALED(status)) return {End::killed, std::to_string(WTERMSIG(status))};
  return {End::startFailed};
}

// No text stands for success alone. For a failed open or staging the detail is appended to the
// fixed text, and for an exit code or signal number it is followed by a full stop.
std::optional<std::string> InstallerRunner::describe(const Step& step) {
  switch (step.end) {
    case End::installed:
      return std::nullopt;
    case End::ending:
      return std::string(kEnding);
    case End::notAbsolute:
      return std::string(kNotAbsolute);
    case End::isLink:
      return std::string(kIsLink);
    case End::cannotOpen:
      return std::string(kCannotOpen) + step.detail;
    case End::notRegular:
      return std::string(kNotRegular);
    case End::tooLarge:
      return std::string(kTooLarge);
    case End::noSignature:
      return std::string(kNoSignature);
    case End::badSignature:
      return std::string(kBadSignature);
    case End::stagingFailed:
      return std::string(kStagingFailed) + step.detail;
    case End::callerEnded:
      return std::string(kNotCallersProcess);
    case End::exited:
      return std::string(kExitedPrefix) + step.detail + ".";
    case End::killed:
      return std::string(kKilledPrefix) + step.detail + ".";
    case End::proceed:  // a run that stopped short of its end
    case End::startFailed:
      break;
  }
  return std::string(kStartFailed);
}

}  // namespace tvx::daemon
