#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "network_extension/saved_configuration.h"
#include "platform/system_error.h"

namespace tvx::sim {

// The system's saved VPN configurations: a JSON array in a file, read afresh on every load.
// A missing file is an empty list. A file that cannot be read or parsed, larger than `maxSize`
// (16 MiB unless told) or nested deeper than 256 levels, that is not an array,
// with an element that is not an object or has no text "owner", or with a member of the
// owner's elements of the wrong type, fails the load and every save; nothing is overwritten.
// Saves are read-modify-write under one lock, written to a temporary file that is then renamed
// over the file (StagedFile::replace). The file keeps its mode and owner (a save that cannot
// give them to the new file fails, leaving the file as it was); a new file is created with 0644
// less the umask.
// Members the system does not know are kept as they are. Thread-safe.
class ConfigurationFile {
 public:
  struct Loaded {
    std::vector<SavedConfiguration> configurations;
    std::optional<SystemError> error;
  };

  static constexpr const char* kErrorDomain = "VPNConfigurationErrorDomain";
  enum ErrorCode : int {
    kUnreadable = 1,   // the file cannot be read
    kMalformed = 2,    // the file's content is not a valid list of configurations
    kStale = 3,        // the configuration being saved is no longer in the file
    kWriteFailed = 4,  // the new file could not be written
  };

  static constexpr std::uintmax_t kDefaultMaxSize = 16u << 20;

  explicit ConfigurationFile(std::filesystem::path path, std::uintmax_t maxSize = kDefaultMaxSize);

  const std::filesystem::path& path() const { return path_; }

  // The elements whose "owner" is `owner`, in file order.
  Loaded load(const std::string& owner) const;

  // Saves `configuration` under `owner`: replaces the element with the same identity, or appends
  // a new one with a new identifier. Saving an enabled configuration disables every other
  // element. On success `configuration` carries its identifier and no position. When `enabled`
  // reports the identity of every element that was enabled before and is disabled now.
  std::optional<SystemError> save(const std::string& owner, SavedConfiguration& configuration,
                                  std::vector<std::string>* disabled = nullptr);

  // Whether the configuration with `identity` exists under `owner` and is enabled; an error when
  // the file cannot be loaded.
  struct Found {
    bool exists = false;
    bool enabled = false;
    std::optional<SystemError> error;
  };
  Found find(const std::string& owner, const std::string& identity) const;

 private:
  struct Document {
    nlohmann::json array;
    std::optional<SystemError> error;
  };
  Document read() const;                                                // lock held
  std::optional<SystemError> write(const nlohmann::json& array) const;  // lock held
  Loaded loadLocked(const std::string& owner) const;
  static Loaded decodeOwned(const nlohmann::json& array, const std::string& owner);

  std::filesystem::path path_;
  std::uintmax_t maxSize_;
  mutable std::mutex mutex_;
};

}  // namespace tvx::sim
