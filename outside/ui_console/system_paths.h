#pragma once

#include <filesystem>

#include "common/system_root_layout.h"

namespace tvx::ui {

// The files of a system root R that the console reads and writes: those the app and the helper
// daemon lay out (SystemRootLayout, whose defaultRoot() is the app's own default), and the
// console's own.
class SystemPaths : public common::SystemRootLayout {
 public:
  explicit SystemPaths(std::filesystem::path root) : SystemRootLayout(std::move(root)) {}

  // The console's transcript: every session's lines, masked like the screen.
  std::filesystem::path transcript() const { return root() / "var/log/tarvenix-ui.log"; }
  std::filesystem::path reports() const { return root() / "Library/Logs/DiagnosticReports"; }
};

}  // namespace tvx::ui
