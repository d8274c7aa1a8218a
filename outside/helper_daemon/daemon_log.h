#pragma once

#include <filesystem>
#include <mutex>
#include <string_view>

#include "unique_fd.h"

namespace tvx::daemon {

// The daemon's own diagnostics: one line per entry, a UTC time stamp first. Never given a token,
// a user id or a request's arguments. Thread-safe; each line is one write, so it survives an
// immediate exit.
class DaemonLog {
 public:
  // Appends to `fd`, which it owns.
  explicit DaemonLog(UniqueFd fd) : fd_(std::move(fd)) {}

  // Opens (creating, mode 0644) the log at `path` for appending; never follows a link there.
  // Returns an invalid log (whose writes go nowhere) when it cannot.
  static DaemonLog open(const std::filesystem::path& path);

  bool valid() const { return fd_.valid(); }
  void write(std::string_view message);

 private:
  std::mutex mutex_;
  UniqueFd fd_;
};

}  // namespace tvx::daemon
