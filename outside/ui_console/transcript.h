#pragma once

#include <filesystem>
#include <mutex>
#include <string>

namespace tvx::ui {

// The session's transcript under the system root, masked like the screen: every line typed
// (masked here) and every line shown (already masked), each with the time and the console's
// process id, appended to one file (mode 0600) that several consoles may share. A file that
// cannot be opened makes a transcript that keeps nothing. Thread-safe.
class Transcript {
 public:
  Transcript() = default;
  explicit Transcript(const std::filesystem::path& file);
  ~Transcript();
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;

  bool keeping() const { return fd_ >= 0; }

  void typed(const std::string& line);
  void shown(const std::string& line);

 private:
  void append(const std::string& text);

  std::mutex mutex_;
  int fd_ = -1;
  std::string prefix_;  // " [pid] "
};

}  // namespace tvx::ui
