#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tvx::sim {

// The journal of the packet-tunnel provider stand-in: one JSON object per line, appended as
// things happen, each with the member "time" last (UTC, milliseconds). The token and uid are
// redacted before anything is written. Lines are appended as appendLine does: never through a
// link, rotated at kLogRotateAt bytes keeping one previous file (PATH.1), none left cut short
// by a full disk. Thread-safe; a line that cannot be written is dropped with one line on
// standard error.
class ProviderJournal {
 public:
  explicit ProviderJournal(std::filesystem::path path) : path_(std::move(path)) {}

  // {"event":"start","options":{...},"time":T}
  void recordStart(const std::map<std::string, std::string>& options);
  // {"event":"stop","time":T}
  void recordStop();
  // {"event":"message","bytes":N,"text":"...","time":T}
  void recordMessage(std::string_view message);

  const std::filesystem::path& path() const { return path_; }

 private:
  void append(nlohmann::ordered_json& line);

  std::mutex mutex_;
  std::filesystem::path path_;
};

}  // namespace tvx::sim
