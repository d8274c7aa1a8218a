#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "ui_console/known_secrets.h"

namespace tvx::ui {

// The session's transcript under the system root, masked like the screen: every line typed
// (masked here) and every line shown (already masked), each with the time and the console's
// process id, appended to one file (mode 0600, never reached through a link) that several
// consoles may share. The values the session knows to be tokens or uids (useSecrets) are masked
// wherever they appear, and control characters are escaped so that no line forges another. A
// file that cannot be opened makes a transcript that keeps nothing. Thread-safe.
class Transcript {
 public:
  Transcript() = default;
  explicit Transcript(const std::filesystem::path& file);
  ~Transcript();
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;

  bool keeping() const { return fd_ >= 0; }

  // The session's known tokens and uids, masked in every line from now on; it must outlive the
  // transcript's use. Before the first line from another thread.
  void useSecrets(const KnownSecrets* secrets) { secrets_ = secrets; }

  void typed(const std::string& line);
  void shown(const std::string& line);
  // A line of help: the console's own text, kept marked as such (isHelpLine), so that a reader
  // of the transcript neither takes it for an error nor masks its examples.
  void shownHelp(const std::string& line);

  // Whether `line`, a line of a transcript file, is one that shownHelp wrote.
  static bool isHelpLine(std::string_view line);

 private:
  void append(const std::string& text);

  std::mutex mutex_;
  int fd_ = -1;
  std::string prefix_;  // " [pid] "
  std::atomic<const KnownSecrets*> secrets_{nullptr};
};

}  // namespace tvx::ui
