#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ui_console/system_paths.h"

namespace tvx::ui {

// The one archive support asks for when something goes wrong: a summary first (the mode, the
// app, whether the helper is installed and reachable, the versions, the last errors), then the
// app's log, the system log, the helper daemon's log and journal, the packet-tunnel provider's
// journal, the console's transcript, the saved VPN configurations, the bundle's Info.plist and
// the helper's job description. Every text passes through the secret mask, and the values of
// `secrets` (a console session's tokens and uids) are cut out wherever they appear (a value of
// fewer than four characters where it stands alone), so no token or uid is inside; before each
// file goes in, its name and text are searched for those values and for a pair the mask would
// still change, and an archive that would hold one is not written.
class SupportReport {
 public:
  struct Settings {
    // The bundle to describe when no app runs (the build's, for "make report").
    std::filesystem::path fallbackBundle;
    // Values that must not appear in the archive.
    std::vector<std::string> secrets;
    // How long to wait for the helper daemon's version.
    std::chrono::milliseconds helperPatience{std::chrono::seconds(2)};
  };

  SupportReport(SystemPaths paths, Settings settings);

  // The summary's lines.
  std::vector<std::string> summary() const;

  // Writes the archive to `file` (empty: R/Library/Logs/DiagnosticReports/Tarvenix-DATE.tar);
  // the path written and the summary the archive holds, or the reason it could not be.
  struct Written {
    std::optional<std::filesystem::path> file;
    std::string error;
    std::size_t files = 0;
    std::vector<std::string> summary;
    // How many known token and uid values every file was checked against.
    std::size_t checkedValues = 0;
  };
  Written write(const std::filesystem::path& file) const;

  // `text` with the secret mask applied line by line and every known secret value replaced; in
  // the console's transcript (`transcript`) its lines of help keep their examples.
  std::string scrub(const std::string& text, bool transcript = false) const;

 private:
  std::filesystem::path bundle() const;

  SystemPaths paths_;
  Settings settings_;
};

}  // namespace tvx::ui
