#include "security/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

namespace tvx::sim {

namespace {

std::string errnoText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

bool writeAll(int fd, const char* data, std::size_t size) {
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

// Creates a temporary file beside `path`, lets `fill` write it, sets `mode`, and renames it
// over `path`. The temporary file is removed on every failure.
std::string replaceWith(const std::filesystem::path& path, mode_t mode,
                        const std::function<std::string(int fd)>& fill) {
  std::string pattern = path.string() + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return errnoText(path.parent_path().string());
  std::string failure = fill(fd);
  if (failure.empty() && ::fchmod(fd, mode) != 0) failure = errnoText("chmod");
  if (failure.empty() && ::fsync(fd) != 0) failure = errnoText("fsync");
  if (::close(fd) != 0 && failure.empty()) failure = errnoText("close");
  if (failure.empty() && ::rename(name.data(), path.c_str()) != 0) {
    failure = errnoText(path.string());
  }
  if (!failure.empty()) ::unlink(name.data());
  return failure;
}

}  // namespace

std::string writeFileAtomically(const std::filesystem::path& path, std::string_view contents,
                                mode_t mode) {
  return replaceWith(path, mode, [&](int fd) {
    return writeAll(fd, contents.data(), contents.size()) ? std::string()
                                                          : errnoText(path.string());
  });
}

std::string copyFileAtomically(const std::filesystem::path& source,
                               const std::filesystem::path& path, mode_t mode) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errnoText(source.string());
  std::string failure = replaceWith(path, mode, [&](int out) {
    char buffer[1 << 16];
    for (;;) {
      ssize_t n = ::read(in, buffer, sizeof buffer);
      if (n == 0) return std::string();
      if (n < 0) {
        if (errno == EINTR) continue;
        return errnoText(source.string());
      }
      if (!writeAll(out, buffer, static_cast<std::size_t>(n))) return errnoText(path.string());
    }
  });
  ::close(in);
  return failure;
}

}  // namespace tvx::sim
