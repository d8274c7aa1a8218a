/*
 * Appends one line to a regular file, rotating the file first when the line would not fit. Each
 * call opens and measures the file, renames and reopens it if needed, then writes and closes;
 * nothing is kept between calls, and failures end in a diagnostic.
 */
#include "runtime/append_line.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "runtime/append_whole.h"
#include "runtime/diagnostic.h"

namespace tvx::sim {

namespace {

// Not blocking: a fifo put in the file's place is refused at once instead of waiting for a
// reader (a regular file ignores the flag).
constexpr int kAppendFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

class File {
 public:
  explicit File(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), kAppendFlags, 0644)) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string reason(int error) {
  return error == ELOOP ? "it is a link" : std::strerror(error);
}

}  // namespace

void appendLine(const std::filesystem::path& file, std::string_view line, const char* what,
                std::uint64_t rotateAt) {
  auto fail = [&](const std::string& doing, const std::string& why) {
    diagnostic(std::string(what) + ": cannot " + doing + " " + file.string() + ": " + why);
  };
  // Ignored because the open below fails and is reported when the folder is missing.
  std::error_code ignored;
  std::filesystem::create_directories(file.parent_path(), ignored);
  auto open = [&](std::optional<File>& opened, struct stat& st) {
    // Also closes the descriptor held before, which after a rotation still refers to the renamed
    // file.
    opened.emplace(file);
    if (opened->fd() < 0) {
      fail("open", reason(errno));
      return false;
    }
    if (::fstat(opened->fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
      fail("open", "it is not a regular file");
      return false;
    }
    return true;
  };
  std::optional<File> opened;
  struct stat st {};
  if (!open(opened, st)) return;
  auto size = static_cast<std::uint64_t>(st.st_size);
  // With a limit of 100, 90 bytes plus a line of 20 rotate, while 80 plus 20 do not. An empty file
  // is not rotated, so an overlong line still gets written.
  if (rotateAt != 0 && size > 0 && size + line.size() > rotateAt) {
    std::filesystem::path previous = file;
    previous += ".1";
    if (::rename(file.c_str(), previous.c_str()) != 0) {
      // The old file is still open, so the line is appended there, past the limit.
      fail("rotate", std::strerror(errno));
    } else if (!open(opened, st)) {
      return;
    }
  }

  if (!appendWhole(opened->fd(), line.data(), line.size())) fail("write", std::strerror(errno));
}

}  // namespace tvx::sim
