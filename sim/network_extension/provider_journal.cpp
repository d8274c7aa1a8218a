#include "network_extension/provider_journal.h"

#include "runtime/append_line.h"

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
  appendLine(path_, text, "packet tunnel journal");
}

}  // namespace tvx::sim
