#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace tvx::sim {

// The journal of the packet-tunnel provider stand-in: one JSON object per line, appended as
// things happen. The token and uid are redacted before anything is written. Thread-safe; a line
// that cannot be written is dropped with one line on standard error.
class ProviderJournal {
 public:
  explicit ProviderJournal(std::filesystem::path path) : path_(std::move(path)) {}

  // {"event":"start","options":{...}}
  void recordStart(const std::map<std::string, std::string>& options);
  // {"event":"stop"}
  void recordStop();
  // {"event":"message","bytes":N,"text":"..."}
  void recordMessage(std::string_view message);

  const std::filesystem::path& path() const { return path_; }

 private:
  void append(const std::string& line);

  std::mutex mutex_;
  std::filesystem::path path_;
};

}  // namespace tvx::sim
