#pragma once

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

namespace tvx::ui {

// Writes a POSIX tar archive (ustar, uncompressed) of regular files given by content, in the
// order added. Names are relative paths of at most 100 bytes. One thread.
class TarWriter {
 public:
  // Creates `file` (mode 0600, replacing one that exists); check ok().
  explicit TarWriter(const std::filesystem::path& file);
  ~TarWriter();
  TarWriter(const TarWriter&) = delete;
  TarWriter& operator=(const TarWriter&) = delete;

  bool ok() const { return file_ != nullptr && !failed_; }

  // Adds a file `name` (mode 0644, time `modified`) holding `content`.
  void add(const std::string& name, const std::string& content, std::time_t modified);

  // Writes the end of the archive and closes it; false when anything failed.
  bool finish();

 private:
  void write(const char* data, std::size_t size);

  std::FILE* file_ = nullptr;
  bool failed_ = false;
};

}  // namespace tvx::ui
