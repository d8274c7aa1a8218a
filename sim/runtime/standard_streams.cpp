#include "runtime/standard_streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/write_all.h"
#include "runtime/append_whole.h"

namespace tvx::sim {

namespace {

constexpr int kAppendFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

struct Target {
  std::mutex mutex;
  std::filesystem::path file;  // empty: the streams the process was given
  std::uint64_t rotateAt = 0;
};

Target& target() {
  static auto* shared = new Target;  // lives until the process ends: threads may still write
  return *shared;
}

// Opens `file` for appending and puts it on both streams; the reason when it cannot.
std::optional<std::string> place(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), kAppendFlags, 0644);
  if (fd < 0) {
    return "cannot open " + file.string() + ": " +
           (errno == ELOOP ? std::string("it is a link") : std::string(std::strerror(errno)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return "cannot write to " + file.string() + ": it is not a regular file";
  }
  // Blocking again, as the streams a process is given usually are.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  bool placed = ::dup2(fd, STDOUT_FILENO) >= 0 && ::dup2(fd, STDERR_FILENO) >= 0;
  int error = errno;
  ::close(fd);
  if (!placed)
    return "cannot put " + file.string() + " on the standard streams: " + std::strerror(error);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> StandardStreams::sendToFile(const std::filesystem::path& file,
                                                       std::uint64_t rotateAt) {
  std::error_code ignored;
  std::filesystem::create_directories(file.parent_path(), ignored);
  Target& shared = target();
  std::lock_guard lock(shared.mutex);
  if (auto error = place(file)) return error;
  shared.file = file;
  shared.rotateAt = rotateAt;
  return std::nullopt;
}

bool StandardStreams::write(int fd, std::string_view lines) {
  Target& shared = target();
  std::lock_guard lock(shared.mutex);
  if (shared.file.empty()) return common::writeAll(fd, lines.data(), lines.size());
  struct stat st {};
  if (shared.rotateAt != 0 && ::fstat(fd, &st) == 0 && st.st_size > 0 &&
      static_cast<std::uint64_t>(st.st_size) + lines.size() > shared.rotateAt) {
    std::filesystem::path previous = shared.file;
    previous += ".1";
    // A failed rotation goes on writing where it was.
    if (::rename(shared.file.c_str(), previous.c_str()) == 0) place(shared.file);
  }
  return appendWhole(fd, lines.data(), lines.size());
}

}  // namespace tvx::sim
