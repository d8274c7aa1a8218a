/*
 * Turns each request into one line of JSON and appends it to a rotating file. The line is built in
 * full before the lock is taken, so threads wait for each other only during the append.
 */
#include "helper_daemon/journal.h"

#include <nlohmann/json.hpp>

#include "helper_daemon/utc_time.h"

namespace tvx::daemon {

namespace {

// A value of any other kind is written as null, which keeps the later arguments at their
// positions.
nlohmann::ordered_json toJson(const Value& value) {
  if (const auto* s = value.getIf<std::string>()) return *s;
  if (const auto* b = value.getIf<bool>()) return *b;
  if (const auto* i = value.getIf<std::int32_t>()) return *i;
  if (const auto* l = value.getIf<std::int64_t>()) return *l;
  return nullptr;
}

}  // namespace

Journal Journal::open(const std::filesystem::path& path, std::uint64_t rotateAt) {
  return Journal(RotatingFile::open(path, rotateAt));
}

std::string Journal::timeText(std::chrono::system_clock::time_point time) {
  return utcText(time, UtcPrecision::milliseconds);
}

void Journal::record(std::string_view operation, std::span<const bool> secret,
                     const ValueList& arguments) {
  nlohmann::ordered_json written = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    // Flags may be fewer than arguments: with four flags and six arguments, the last two are
    // written as they are.
    bool hidden = i < secret.size() && secret[i];
    written.push_back(hidden ? nlohmann::ordered_json(kRedacted) : toJson(arguments[i]));
  }
  nlohmann::ordered_json entry;
  entry["operation"] = std::string(operation);
  entry["arguments"] = std::move(written);
  entry["time"] = timeText(std::chrono::system_clock::now());
  // Without an indent, dump() emits no line breaks and escapes those inside texts, so one record
  // stays one line.
  std::string line = entry.dump() + "\n";
  std::lock_guard lock(mutex_);
  file_.append(line);
}

}  // namespace tvx::daemon
