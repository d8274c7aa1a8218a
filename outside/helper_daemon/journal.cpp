#include "journal.h"

#include <fcntl.h>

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

Journal Journal::open(const std::filesystem::path& path) {
  return Journal(
      UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644)));
}

void Journal::record(const OperationShape& shape, const Request& request) {
  nlohmann::ordered_json arguments = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < request.arguments.size(); ++i) {
    bool secret = i < shape.secrets.size() && shape.secrets[i] == 's';
    arguments.push_back(secret ? nlohmann::ordered_json(kRedacted) : toJson(request.arguments[i]));
  }
  nlohmann::ordered_json entry;
  entry["operation"] = std::string(shape.name);
  entry["arguments"] = std::move(arguments);
  std::string line = entry.dump() + "\n";
  std::lock_guard lock(mutex_);
  if (!fd_.valid()) return;
  [[maybe_unused]] ssize_t written = ::write(fd_.get(), line.data(), line.size());
}

}  // namespace tvx::daemon
