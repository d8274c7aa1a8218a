#pragma once

#include <filesystem>
#include <string>

#include "channel/result.h"

namespace tvx::sim {

// An exclusive lock on a file, held while the object lives (the application keeps its lock for
// its whole life). One instance of the application per system root.
class InstanceLock {
 public:
  struct Error {
    bool heldElsewhere;  // another holder has the lock; otherwise the file could not be used
    std::string text;
  };

  // Takes the lock on `path` (created with mode 0600 when missing) without waiting.
  static Result<InstanceLock, Error> acquire(const std::filesystem::path& path);

  InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&&) = delete;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace tvx::sim
