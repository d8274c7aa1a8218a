#pragma once

#include <filesystem>
#include <mutex>

#include "operation_table.h"
#include "request.h"
#include "unique_fd.h"

namespace tvx::daemon {

// The record of requests received: one JSON object per line,
// {"operation": NAME, "arguments": [...]}, with every secret argument (the token and the uid)
// written as "<redacted>". Thread-safe.
class Journal {
 public:
  static constexpr const char* kRedacted = "<redacted>";

  explicit Journal(UniqueFd fd) : fd_(std::move(fd)) {}
  // Opens (creating, mode 0644) the journal at `path` for appending, never following a link.
  static Journal open(const std::filesystem::path& path);

  bool valid() const { return fd_.valid(); }
  // Records a well-formed request of the operation `shape`.
  void record(const OperationShape& shape, const Request& request);

 private:
  std::mutex mutex_;
  UniqueFd fd_;
};

}  // namespace tvx::daemon
