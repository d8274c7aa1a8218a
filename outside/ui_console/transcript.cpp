#include "ui_console/transcript.h"

#include <fcntl.h>
#include <unistd.h>

#include "common/write_all.h"
#include "ui_console/local_time.h"
#include "ui_console/secret_mask.h"

namespace tvx::ui {

using common::writeAll;

Transcript::Transcript(const std::filesystem::path& file)
    : prefix_(" [" + std::to_string(::getpid()) + "] ") {
  std::error_code ignored;
  std::filesystem::create_directories(file.parent_path(), ignored);
  fd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
}

Transcript::~Transcript() {
  if (fd_ >= 0) ::close(fd_);
}

void Transcript::typed(const std::string& line) {
  // A value of megabytes is sent whole; the transcript keeps its start.
  constexpr std::size_t kKept = 8192;
  const KnownSecrets* secrets = secrets_.load();
  std::string masked = secrets != nullptr ? secrets->mask(line) : maskSecrets(line);
  if (masked.size() > kKept) {
    std::size_t left = masked.size() - kKept;
    masked.resize(kKept);
    masked += " ... (" + std::to_string(left) + " more bytes)";
  }
  append("> " + masked);
}

namespace {

// After the time and the process id, a line of help starts with this; no other line does.
constexpr std::string_view kHelpMark = "help| ";

}  // namespace

void Transcript::shown(const std::string& line) {
  const KnownSecrets* secrets = secrets_.load();
  std::string text = secrets != nullptr ? secrets->maskValues(line) : line;
  // Only shownHelp writes the mark where it counts.
  if (text.rfind(kHelpMark, 0) == 0) text = std::string(" ") + text;
  append(text);
}

void Transcript::shownHelp(const std::string& line) {
  const KnownSecrets* secrets = secrets_.load();
  append(std::string(kHelpMark) + (secrets != nullptr ? secrets->maskValues(line) : line));
}

bool Transcript::isHelpLine(std::string_view line) {
  // "DATE TIME [pid] help| ..."
  auto close = line.find("] ");
  if (close == std::string_view::npos || line.find('[') == std::string_view::npos) return false;
  return line.substr(close + 2, kHelpMark.size()) == kHelpMark;
}

void Transcript::append(const std::string& text) {
  if (fd_ < 0) return;
  std::string line = localTimestamp() + prefix_;
  // Control characters escaped: a value cannot start a line of its own or steer a terminal.
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\t') {
      line += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      line += "\\x";
      line += kHex[byte >> 4];
      line += kHex[byte & 0xf];
    } else {
      line += c;
    }
  }
  line += '\n';
  std::lock_guard lock(mutex_);
  writeAll(fd_, line);
}

}  // namespace tvx::ui
