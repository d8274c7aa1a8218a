#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/bundle.h"

namespace tvx::sim {

// The application's bundle on the simulated machine, found from the executable's own path:
// ".../Name.app/Contents/MacOS/Executable" belongs to the bundle ".../Name.app". Its
// information dictionary is Contents/Info.plist (XML or binary property list), read once when
// the bundle is made. An executable outside a bundle is a bundle of its own folder with no
// information dictionary, no identifier and no frameworks or plug-ins folder. Localized texts are
// the defaults given. Read-only after construction; any thread.
class MainBundle : public Bundle {
 public:
  // The bundle of the executable at `executablePath`.
  static MainBundle forExecutable(const std::filesystem::path& executablePath);
  // The bundle of the running process's own executable (its path as the kernel reports it).
  static MainBundle ofThisProcess();

  std::optional<std::string> bundleIdentifier() const override {
    return infoString("CFBundleIdentifier");
  }
  std::optional<std::string> bundlePath() const override { return bundlePath_.string(); }
  std::optional<std::string> privateFrameworksPath() const override;
  std::optional<std::string> builtInPlugInsPath() const override;
  std::optional<std::string> infoString(const std::string& key) const override;
  std::string localizedString(const std::string& key,
                              const std::string& defaultValue) const override;

  // Whether the executable lives inside a bundle's Contents/MacOS folder.
  bool isBundle() const { return isBundle_; }
  const std::filesystem::path& executablePath() const { return executablePath_; }
  // Contents/Resources; absent outside a bundle.
  std::optional<std::filesystem::path> resourcePath() const;
  // Why the information dictionary could not be read, when a file was there but unusable.
  const std::optional<std::string>& infoError() const { return infoError_; }

 private:
  MainBundle() = default;
  void readInfo(const std::filesystem::path& plistPath);

  std::filesystem::path executablePath_;
  std::filesystem::path bundlePath_;
  bool isBundle_ = false;
  std::map<std::string, std::string> infoStrings_;
  std::optional<std::string> infoError_;
};

}  // namespace tvx::sim
