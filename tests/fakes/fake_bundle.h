/*
 * Answers bundle queries from public fields read anew at each call, without a lock, so a test can
 * change an answer between calls but not while another thread reads it.
 */
#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/bundle.h"

namespace tvx::testing {

// A bundle whose every answer the test sets.
class FakeBundle : public Bundle {
 public:
  std::optional<std::string> bundleIdentifier() const override { return identifier; }
  std::optional<std::string> bundlePath() const override { return path; }
  std::optional<std::string> privateFrameworksPath() const override { return frameworks; }
  std::optional<std::string> builtInPlugInsPath() const override { return plugIns; }
  // A key mapped to an empty text is answered as present and empty; only a key missing from `info`
  // is absent.
  std::optional<std::string> infoString(const std::string& key) const override {
    auto it = info.find(key);
    if (it == info.end()) return std::nullopt;
    return it->second;
  }
  std::string localizedString(const std::string& key,
                              const std::string& defaultValue) const override {
    auto it = localized.find(key);
    return it == localized.end() ? defaultValue : it->second;
  }

  std::optional<std::string> identifier = "com.tarvenix.mac";
  std::optional<std::string> path = "/Applications/Tarvenix.app";
  std::optional<std::string> frameworks = "/Applications/Tarvenix.app/Contents/Frameworks";
  // VPNPlugin reads this once, in its constructor, so set it before make(); when absent, the path
  // checked is "/PacketTunnel.appex".
  std::optional<std::string> plugIns = "/Applications/Tarvenix.app/Contents/PlugIns";
  std::map<std::string, std::string> info;
  std::map<std::string, std::string> localized;
};

}  // namespace tvx::testing
