#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "operation_table.h"
#include "request.h"
#include "rotating_file.h"
#include "unique_fd.h"

namespace tvx::daemon {

// The record of requests received: one JSON object per line,
// {"operation": NAME, "arguments": [...], "time": "2026-12-14T12:00:00.123Z"}, with every secret
// argument (the token and the uid) written as "<redacted>" and the time in UTC to the
// millisecond. Thread-safe.
class Journal {
 public:
  static constexpr const char* kRedacted = "<redacted>";
  // Where the journal rotates (keeping one previous file, PATH.1).
  static constexpr std::uint64_t kRotateAt = 8u << 20;

  // Appends to `fd`, which it owns, and never rotates.
  explicit Journal(UniqueFd fd) : file_(std::move(fd)) {}
  // Opens (creating, mode 0644) the journal at `path` for appending, rotating at `rotateAt`
  // bytes; never follows a link there.
  static Journal open(const std::filesystem::path& path, std::uint64_t rotateAt = kRotateAt);

  bool valid() const { return file_.valid(); }
  // Records a well-formed request of the operation `shape`.
  void record(const OperationShape& shape, const Request& request);

  // `time` as the journal writes it: ISO 8601 in UTC with milliseconds.
  static std::string timeText(std::chrono::system_clock::time_point time);

 private:
  explicit Journal(RotatingFile file) : file_(std::move(file)) {}

  std::mutex mutex_;
  RotatingFile file_;
};

}  // namespace tvx::daemon
