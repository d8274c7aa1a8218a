#include "journal.h"

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

namespace tvx::daemon {

namespace {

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

void Journal::record(std::string_view operation, std::span<const bool> secret,
                     const ValueList& arguments) {
  nlohmann::ordered_json written = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    bool hidden = i < secret.size() && secret[i];
    written.push_back(hidden ? nlohmann::ordered_json(kRedacted) : toJson(arguments[i]));
  }
  nlohmann::ordered_json entry;
  entry["operation"] = std::string(operation);
  entry["arguments"] = std::move(written);
  entry["time"] = timeText(std::chrono::system_clock::now());
  std::string line = entry.dump() + "\n";
  std::lock_guard lock(mutex_);
  file_.append(line);
}

}  // namespace tvx::daemon
