#pragma once

#include <mutex>
#include <set>
#include <string>

#include "platform/file_system.h"

namespace tvx::testing {

// A file system that holds only the paths the test adds. Thread-safe.
class FakeFileSystem : public FileSystem {
 public:
  bool itemExists(const std::string& path) const override {
    std::lock_guard lock(mutex_);
    return items_.count(path) != 0;
  }
  void add(const std::string& path) {
    std::lock_guard lock(mutex_);
    items_.insert(path);
  }
  void remove(const std::string& path) {
    std::lock_guard lock(mutex_);
    items_.erase(path);
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::string> items_;
};

}  // namespace tvx::testing
