#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "helper_daemon/unique_fd.h"

namespace tvx::daemon {

// An append-only file that is rotated at a size limit, as a system log rotator would: when an
// append would take PATH past `limit` bytes, PATH becomes PATH.1 (replacing the previous PATH.1)
// and the append goes to a new, empty PATH. So at most PATH and PATH.1 exist, each holding at
// most `limit` bytes or a single append that alone is larger. The size is counted from the
// file's size when opened: the owner is the file's only writer. Not thread-safe: the owner
// serialises its calls.
class RotatingFile {
 public:
  // Appends to `fd`, which it owns, and never rotates.
  explicit RotatingFile(UniqueFd fd);

  // Opens (creating, mode 0644) the file at `path` for appending, never following a link there,
  // to rotate at `limit` bytes (0: never). Invalid when it cannot be opened.
  static RotatingFile open(std::filesystem::path path, std::uint64_t limit);

  bool valid() const { return fd_.valid(); }

  // Appends `bytes` with one write, rotating first when needed. A failed rotation leaves the
  // file as it was and appends there; a rotated file that cannot be created again drops the
  // appends until a later one can create it. An append cut short (a full disk) is cut off the
  // file again: the file holds whole appends only, so a record never runs into the next.
  void append(std::string_view bytes);

 private:
  RotatingFile(UniqueFd fd, std::filesystem::path path, std::uint64_t limit, std::uint64_t size);
  void rotate();

  UniqueFd fd_;
  std::filesystem::path path_;
  std::uint64_t limit_ = 0;
  std::uint64_t size_ = 0;
};

}  // namespace tvx::daemon
