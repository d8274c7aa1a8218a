#include "installer_runner.h"

#include <fcntl.h>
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

#include "unique_fd.h"

namespace tvx::daemon {

namespace {

constexpr int kOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Removes the staging folder and what is in it when it goes away.
class StagingFolder {
 public:
  explicit StagingFolder(std::string path) : path_(std::move(path)) {}
  ~StagingFolder() {
    ::unlink(file().c_str());
    ::rmdir(path_.c_str());
  }
  std::string file() const { return path_ + "/installer"; }

 private:
  std::string path_;
};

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

// Makes `folder` (mode 0700) if missing and checks that only the daemon can reach into it.
std::string preparePrivateFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return folder.string() + ": " + std::strerror(errno);
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return folder.string() + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return folder.string() + " is not private";
  }
  return {};
}

// Runs `program --pid PID` and waits for it. Returns the wait status, or -1 when it could not
// be started.
int runInstaller(const std::string& program, std::int32_t processId) {
  std::string pid = std::to_string(processId);
  const char* argv[] = {program.c_str(), "--pid", pid.c_str(), nullptr};
  const char* envp[] = {"PATH=/usr/bin:/bin", nullptr};
  long maxFd = ::sysconf(_SC_OPEN_MAX);
  if (maxFd < 0 || maxFd > 65536) maxFd = 65536;
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  sigset_t nothing;
  sigemptyset(&nothing);

  pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    // Only async-signal-safe calls from here to exec.
    ::sigaction(SIGPIPE, &defaultAction, nullptr);
    ::sigprocmask(SIG_SETMASK, &nothing, nullptr);
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0) ::_exit(127);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
#endif
    {
      for (long fd = 3; fd < maxFd; ++fd) ::close(static_cast<int>(fd));
    }
    if (::chdir("/") != 0) ::_exit(127);
    ::execve(argv[0], const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

InstallerRunner::InstallerRunner(std::filesystem::path stagingParent,
                                 std::array<std::uint8_t, 32> publicKey, DaemonLog& log)
    : stagingParent_(std::move(stagingParent)), publicKey_(publicKey), log_(log) {
  if (::sodium_init() < 0) log_.write("the signature library does not start");
}

std::optional<std::string> InstallerRunner::install(const std::string& path,
                                                    std::int32_t processId) {
  std::lock_guard lock(mutex_);
  std::optional<std::string> failure = installLocked(path, processId);
  log_.write(failure ? "update refused or failed: " + *failure : "update installed");
  return failure;
}

std::optional<std::string> InstallerRunner::installLocked(const std::string& path,
                                                          std::int32_t processId) {
  if (path.empty() || path.front() != '/') return std::string(kNotAbsolute);
  UniqueFd installer(::open(path.c_str(), kOpenFlags));
  if (!installer.valid()) {
    if (errno == ELOOP) return std::string(kIsLink);
    return std::string(kCannotOpen) + std::strerror(errno);
  }
  struct stat st {};
  if (::fstat(installer.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::string(kNotRegular);
  if (static_cast<std::uint64_t>(st.st_size) > kMaxSize) return std::string(kTooLarge);

  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  {
    UniqueFd signatureFile(::open((path + ".sig").c_str(), kOpenFlags));
    struct stat sst {};
    if (!signatureFile.valid() || ::fstat(signatureFile.get(), &sst) != 0 ||
        !S_ISREG(sst.st_mode) || sst.st_size != static_cast<off_t>(signature.size()) ||
        ::read(signatureFile.get(), signature.data(), signature.size()) !=
            static_cast<ssize_t>(signature.size())) {
      return std::string(kNoSignature);
    }
  }

  if (std::string why = preparePrivateFolder(stagingParent_); !why.empty()) {
    return std::string(kStagingFailed) + why;
  }
  std::string pattern = (stagingParent_ / "install.XXXXXX").string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) {
    return std::string(kStagingFailed) + std::strerror(errno);
  }
  StagingFolder staging(name.data());

  // The copy, not the original, is verified and run: nobody else can change it.
  std::uint64_t size = 0;
  {
    UniqueFd copy(
        ::open(staging.file().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!copy.valid()) return std::string(kStagingFailed) + std::strerror(errno);
    std::vector<std::uint8_t> buffer(1 << 16);
    for (;;) {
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
    UniqueFd copy(::open(staging.file().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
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

  int status = runInstaller(staging.file(), processId);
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

}  // namespace tvx::daemon
