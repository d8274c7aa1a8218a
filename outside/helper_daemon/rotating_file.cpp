#include "helper_daemon/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tvx::daemon {

namespace {

constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW;

UniqueFd openForAppending(const std::filesystem::path& path) {
  return UniqueFd(::open(path.c_str(), kAppendFlags, 0644));
}

}  // namespace

RotatingFile::RotatingFile(UniqueFd fd) : fd_(std::move(fd)) {}

RotatingFile::RotatingFile(UniqueFd fd, std::filesystem::path path, std::uint64_t limit,
                           std::uint64_t size)
    : fd_(std::move(fd)), path_(std::move(path)), limit_(limit), size_(size) {}

RotatingFile RotatingFile::open(std::filesystem::path path, std::uint64_t limit) {
  UniqueFd fd = openForAppending(path);
  struct stat st {};
  std::uint64_t size = 0;
  if (fd.valid() && ::fstat(fd.get(), &st) == 0) size = static_cast<std::uint64_t>(st.st_size);
  return RotatingFile(std::move(fd), std::move(path), limit, size);
}

void RotatingFile::rotate() {
  std::filesystem::path previous = path_;
  previous += ".1";
  if (fd_.valid() && ::rename(path_.c_str(), previous.c_str()) != 0) return;
  fd_ = openForAppending(path_);
  size_ = 0;
}

void RotatingFile::append(std::string_view bytes) {
  if (limit_ != 0 && (!fd_.valid() || (size_ > 0 && size_ + bytes.size() > limit_))) rotate();
  if (!fd_.valid()) return;
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd_.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  if (written == bytes.size()) {
    size_ += written;
    return;
  }
  // Cut short (a full disk): what reached the file ends it; cut it off so that the next append
  // does not continue a record that no longer parses.
  struct stat st {};
  if (written > 0 && ::fstat(fd_.get(), &st) == 0 &&
      ::ftruncate(fd_.get(), st.st_size - static_cast<off_t>(written)) == 0) {
    size_ = static_cast<std::uint64_t>(st.st_size) - written;
  } else {
    size_ += written;  // what could not be cut off stays, and counts
  }
}

}  // namespace tvx::daemon
