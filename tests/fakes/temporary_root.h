/*
 * Supplies a uniquely named directory that lives as long as its object, with two free functions
 * that read and write whole files byte for byte at a given path, inside that directory or not.
 */
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace tvx::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TemporaryRoot {
 public:
  TemporaryRoot() {
    std::random_device random;
    // The process id keeps test processes running side by side apart; the random number does so
    // for several roots within one process.
    path_ = std::filesystem::temp_directory_path() /
            ("tvx-test-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  ~TemporaryRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryRoot(const TemporaryRoot&) = delete;
  TemporaryRoot& operator=(const TemporaryRoot&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::filesystem::path& path, const std::string& text) {
  // An output stream does not create missing folders, so they are made first.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace tvx::testing
