#include "network_extension/provider_journal.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "network_extension/secret_redaction.h"
#include "runtime/append_line.h"

namespace tvx::sim {

using nlohmann::ordered_json;

std::string ProviderJournal::timeText(std::chrono::system_clock::time_point time) {
  auto milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
  int fraction = static_cast<int>(milliseconds % 1000);
  if (fraction < 0) {
    fraction += 1000;
    --seconds;
  }
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[40];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + n, sizeof text - n, ".%03dZ", fraction);
  return text;
}

void ProviderJournal::recordStart(const std::map<std::string, std::string>& options) {
  ordered_json line;
  line["event"] = "start";
  line["options"] = redactOptions(options);
  append(line);
}

void ProviderJournal::recordStop() {
  ordered_json line;
  line["event"] = "stop";
  append(line);
}

void ProviderJournal::recordMessage(std::string_view message) {
  ordered_json line;
  line["event"] = "message";
  line["bytes"] = message.size();
  line["text"] = redactMessage(message);
  append(line);
}

void ProviderJournal::append(ordered_json& line) {
  line["time"] = timeText(std::chrono::system_clock::now());
  std::string text = line.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n";
  std::lock_guard lock(mutex_);
  appendLine(path_, text, "packet tunnel journal");
}

}  // namespace tvx::sim
