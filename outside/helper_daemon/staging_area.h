#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "channel/result.h"
#include "helper_daemon/unique_fd.h"

namespace tvx::daemon {

// The daemon's private staging folder PARENT and the run folders made in it, one per installer
// run, each with a name that mkdtemp makes unpredictable. PARENT belongs to the daemon (its user
// and group, mode 0700) and is used for nothing else. Its own folder is reached without links
// and must be owned by root or the daemon and writable by no one else, so that nobody else can
// make PARENT first or replace it; whatever is found at PARENT's name is made the daemon's:
// another file or a link is removed, a folder is given to the daemon with mode 0700. Every
// daemon that stages in PARENT holds a shared lock on it for its life; the one that finds no
// other holder removes whatever earlier runs left there. Thread-safe.
class StagingArea {
 public:
  static constexpr const char* kFileName = "installer";

  explicit StagingArea(std::filesystem::path parent);

  // At the daemon's start, once it holds its socket's lock: prepares PARENT as above, and
  // empties it unless another daemon uses it. Returns an empty text, or why PARENT cannot be
  // used (staging then fails with the same reason).
  std::string prepareAndSweep();

  // A fresh run folder in PARENT (PARENT checked and repaired again first). The folder stays
  // known until remove() so that close() can take it away; none is made after close().
  Result<std::filesystem::path, std::string> makeRunFolder();

  // Removes the run folder `folder` and the file in it.
  void remove(const std::filesystem::path& folder);

  // Removes the run folder still known, if any; makeRunFolder() fails from now on. Any thread
  // (the daemon's exit).
  void close();

 private:
  std::string prepareLocked();
  void removeLocked(const std::filesystem::path& folder);

  const std::filesystem::path parent_;
  std::mutex mutex_;
  UniqueFd folder_;  // PARENT, open for reading, with its lock
  bool closed_ = false;
  std::optional<std::filesystem::path> current_;
};

}  // namespace tvx::daemon
