#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "channel/result.h"

namespace tvx::sim {

// A file written whole under a temporary name beside `path` (`path` plus "." and six
// characters), put in place by commit(), which renames it over `path`: a reader sees the old
// file or the new one, never a part. Destroying it uncommitted removes the temporary file; a
// process killed before that leaves it behind for removeStaleTemporaries(). Move-only.
class StagedFile {
 public:
  // Writes `contents`, or a copy of the file at `source`, with exactly `mode` (whatever the
  // umask), synced to disk. Returns why it failed, having removed what it wrote.
  static Result<StagedFile, std::string> write(const std::filesystem::path& path,
                                               std::string_view contents, mode_t mode);
  static Result<StagedFile, std::string> copy(const std::filesystem::path& source,
                                              const std::filesystem::path& path, mode_t mode);
  // Writes `contents` as the next version of the file at `path`: with that file's mode, user and
  // group (it fails when they cannot be given, for one when the file belongs to another user),
  // or, when there is no file yet, with `newFileMode` less the umask. The temporary file is
  // private to the process until it has them.
  static Result<StagedFile, std::string> replace(const std::filesystem::path& path,
                                                 std::string_view contents, mode_t newFileMode);

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile();

  // Renames the temporary file over the final path. Empty on success, otherwise why it failed
  // (the temporary file is then removed). Once only.
  std::string commit();

  const std::filesystem::path& temporaryPath() const { return temporary_; }

 private:
  StagedFile(std::filesystem::path path, std::filesystem::path temporary)
      : path_(std::move(path)), temporary_(std::move(temporary)) {}

  std::filesystem::path path_;
  std::filesystem::path temporary_;  // empty once committed or moved from
};

// StagedFile::replace committed at once. Returns an empty text on success, or why it failed.
std::string replaceFileAtomically(const std::filesystem::path& path, std::string_view contents,
                                  mode_t newFileMode);

// Removes the temporary files that writes to `path` left behind when their process was killed
// before the rename: regular files in the same folder named `path`'s file name, a dot and six
// characters. Links and folders are left alone. Returns how many were removed.
int removeStaleTemporaries(const std::filesystem::path& path);

}  // namespace tvx::sim
