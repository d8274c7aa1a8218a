#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "channel/value.h"
#include "helper_daemon/rotating_file.h"
#include "helper_daemon/unique_fd.h"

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
  // Records a request of `operation` whose arguments its row accepts; `secret` marks, argument
  // by argument, those written as kRedacted (the row's helper_operations::secretArguments).
  void record(std::string_view operation, std::span<const bool> secret, const ValueList& arguments);

  // `time` as the journal writes it: ISO 8601 in UTC with milliseconds.
  static std::string timeText(std::chrono::system_clock::time_point time);

 private:
  explicit Journal(RotatingFile file) : file_(std::move(file)) {}

  std::mutex mutex_;
  RotatingFile file_;
};

}  // namespace tvx::daemon
