#include "ui_console/tar_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace tvx::ui {

namespace {

constexpr std::size_t kBlock = 512;

// `value` in octal, zero-padded to fill `size - 1` digits, then a NUL; a value too large for
// the field is cut to its low digits (the caller keeps values in range).
void octal(char* field, std::size_t size, unsigned long long value) {
  for (std::size_t i = size - 1; i-- > 0;) {
    field[i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
  field[size - 1] = '\0';
}

}  // namespace

TarWriter::TarWriter(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) file_ = ::fdopen(fd, "wb");
  if (fd >= 0 && file_ == nullptr) ::close(fd);
}

TarWriter::~TarWriter() {
  if (file_ != nullptr) std::fclose(file_);
}

void TarWriter::write(const char* data, std::size_t size) {
  if (file_ == nullptr || std::fwrite(data, 1, size, file_) != size) failed_ = true;
}

void TarWriter::add(const std::string& name, const std::string& content, std::time_t modified) {
  if (name.empty() || name.size() > 100) {
    failed_ = true;
    return;
  }
  std::array<char, kBlock> header{};
  std::memcpy(header.data(), name.data(), name.size());
  octal(header.data() + 100, 8, 0644);             // mode
  octal(header.data() + 108, 8, 0);                // uid
  octal(header.data() + 116, 8, 0);                // gid
  octal(header.data() + 124, 12, content.size());  // size
  octal(header.data() + 136, 12, static_cast<unsigned long long>(modified < 0 ? 0 : modified));
  std::memset(header.data() + 148, ' ', 8);         // checksum, counted as blanks
  header[156] = '0';                                // a regular file
  std::memcpy(header.data() + 257, "ustar", 6);     // magic with its NUL
  std::memcpy(header.data() + 263, "00", 2);        // version
  std::memcpy(header.data() + 265, "tarvenix", 8);  // owner's name
  std::memcpy(header.data() + 297, "tarvenix", 8);  // group's name
  unsigned sum = 0;
  for (char c : header) sum += static_cast<unsigned char>(c);
  octal(header.data() + 148, 7, sum);  // six digits, NUL, then the blank
  header[155] = ' ';
  write(header.data(), header.size());
  write(content.data(), content.size());
  std::array<char, kBlock> padding{};
  std::size_t tail = content.size() % kBlock;
  if (tail != 0) write(padding.data(), kBlock - tail);
}

bool TarWriter::finish() {
  std::array<char, kBlock * 2> end{};
  write(end.data(), end.size());
  if (file_ != nullptr && std::fclose(file_) != 0) failed_ = true;
  file_ = nullptr;
  return !failed_;
}

}  // namespace tvx::ui
