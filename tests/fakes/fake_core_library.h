/*
 * Stands in for the tunnel library in tests: init() and property() append their arguments to
 * public vectors, while property() and version() answer from public fields that a test can change
 * between calls.
 */
#pragma once

#include <array>
#include <map>
#include <string>
#include <vector>

#include "tunnel/core_library.h"

namespace tvx::testing {

// A core library that keeps its calls and answers from `properties` and `versionText`.
// One thread.
class FakeCoreLibrary : public CoreLibrary {
 public:
  void init(const std::string& deviceApp, const std::string& deviceName,
            const std::string& deviceBrand, const std::string& deviceModel,
            const std::string& deviceOsVersion) override {
    inits.push_back({deviceApp, deviceName, deviceBrand, deviceModel, deviceOsVersion});
  }
  std::string property(const std::string& name) override {
    askedProperties.push_back(name);
    auto it = properties.find(name);
    // An unknown name gives the same empty string as a name stored with an empty value;
    // askedProperties keeps both.
    return it == properties.end() ? std::string() : it->second;
  }
  std::string version() override { return versionText; }

  std::vector<std::array<std::string, 5>> inits;
  std::vector<std::string> askedProperties;
  std::map<std::string, std::string> properties;
  std::string versionText = "9.8.7";
};

}  // namespace tvx::testing
