/*
 * Writes tunnel starts, stops and messages as JSON lines: the record methods redact and fill an
 * object, and append() stamps it and writes it under the lock.
 */
#include "network_extension/provider_journal.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "network_extension/secret_redaction.h"
#include "runtime/append_line.h"
#include "runtime/log_text.h"

namespace tvx::sim {

using nlohmann::ordered_json;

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
  line["time"] = utcTimeText(std::chrono::system_clock::now());
  // An option's value may hold bytes that are not UTF-8, on which dump() throws by default; with
  // replace they become U+FFFD.
  std::string text = line.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n";
  std::lock_guard lock(mutex_);
  appendLine(path_, text, "packet tunnel journal");
}

}  // namespace tvx::sim
