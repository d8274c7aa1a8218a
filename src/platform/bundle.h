#pragma once

#include <optional>
#include <string>

namespace tvx {

// The application's main bundle: its folders, identifier, information dictionary and localized
// texts. Read-only; any thread.
class Bundle {
 public:
  virtual ~Bundle() = default;

  // The bundle identifier ("com.tarvenix.mac"), absent when the bundle has none.
  virtual std::optional<std::string> bundleIdentifier() const = 0;

  // Full path of the bundle folder (".../Tarvenix.app").
  virtual std::optional<std::string> bundlePath() const = 0;

  // "Contents/Frameworks" of the bundle, absent when the bundle reports none.
  virtual std::optional<std::string> privateFrameworksPath() const = 0;

  // "Contents/PlugIns" of the bundle, absent when the bundle reports none.
  virtual std::optional<std::string> builtInPlugInsPath() const = 0;

  // A text value of the information dictionary; absent when the key is missing or not a text.
  virtual std::optional<std::string> infoString(const std::string& key) const = 0;

  // The localized text for `key` in the default table, or `defaultValue` when there is none.
  virtual std::string localizedString(const std::string& key,
                                      const std::string& defaultValue) const = 0;
};

}  // namespace tvx
