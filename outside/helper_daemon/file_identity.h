#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>

namespace tvx::daemon {

// What tells one state of a file from another without reading it: the file (device and inode)
// and what changes with its contents or its inode (size, modification and change times). A
// file that was replaced, rewritten, chmod'ed, chown'ed or linked anew has another identity.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  static FileIdentity of(const struct stat& st);

  // The identity of the file at the absolute `path`, found with one open that refuses every
  // link on the way (symbolic and /proc's) and one fstat; none when it cannot be opened so.
  static std::optional<FileIdentity> atPath(const std::string& path);

  bool operator==(const FileIdentity& other) const;
};

}  // namespace tvx::daemon
