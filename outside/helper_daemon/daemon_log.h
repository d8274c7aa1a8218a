#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "helper_daemon/rotating_file.h"
#include "helper_daemon/unique_fd.h"

namespace tvx::daemon {

// The daemon's own diagnostics: one line per entry, a UTC time stamp first. Never given a token,
// a user id or a request's arguments. Thread-safe; each line is one write, so it survives an
// immediate exit.
class DaemonLog {
 public:
  // Where the log rotates (keeping one previous file, PATH.1).
  static constexpr std::uint64_t kRotateAt = 8u << 20;

  // Appends to `fd`, which it owns, and never rotates.
  explicit DaemonLog(UniqueFd fd) : file_(std::move(fd)) {}

  // Opens (creating, mode 0644) the log at `path` for appending, rotating at `rotateAt` bytes;
  // never follows a link there. Returns an invalid log (whose writes go nowhere) when it cannot.
  static DaemonLog open(const std::filesystem::path& path, std::uint64_t rotateAt = kRotateAt);

  bool valid() const { return file_.valid(); }
  void write(std::string_view message);

 private:
  explicit DaemonLog(RotatingFile file) : file_(std::move(file)) {}

  std::mutex mutex_;
  RotatingFile file_;
};

}  // namespace tvx::daemon
