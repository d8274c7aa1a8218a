#include "runtime/append_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/diagnostic.h"
#include "runtime/write_all.h"

namespace tvx::sim {

void appendLine(const std::filesystem::path& file, std::string_view line, const char* what) {
  std::error_code ignored;
  std::filesystem::create_directories(file.parent_path(), ignored);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    diagnostic(std::string(what) + ": cannot open " + file.string() + ": " + std::strerror(errno));
    return;
  }
  if (!writeAll(fd, line.data(), line.size())) {
    diagnostic(std::string(what) + ": cannot write " + file.string() + ": " + std::strerror(errno));
  }
  ::close(fd);
}

}  // namespace tvx::sim
