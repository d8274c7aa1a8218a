#include "network_extension/provider_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "network_extension/secret_redaction.h"

namespace tvx::sim {

using nlohmann::ordered_json;

void ProviderJournal::recordStart(const std::map<std::string, std::string>& options) {
  ordered_json line;
  line["event"] = "start";
  line["options"] = redactOptions(options);
  append(line.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

void ProviderJournal::recordStop() {
  append(R"({"event":"stop"})");
}

void ProviderJournal::recordMessage(std::string_view message) {
  ordered_json line;
  line["event"] = "message";
  line["bytes"] = message.size();
  line["text"] = redactMessage(message);
  append(line.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

void ProviderJournal::append(const std::string& line) {
  std::string text = line + "\n";
  std::lock_guard lock(mutex_);
  std::error_code ignored;
  std::filesystem::create_directories(path_.parent_path(), ignored);
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "packet tunnel journal: cannot open %s: %s\n", path_.c_str(),
                 std::strerror(errno));
    return;
  }
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "packet tunnel journal: cannot write %s: %s\n", path_.c_str(),
                   std::strerror(errno));
      break;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  ::close(fd);
}

}  // namespace tvx::sim
