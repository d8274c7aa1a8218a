#pragma once

#include <filesystem>

namespace tvx::ui {

// The files of a system root R that the console reads and writes, as the app and the helper
// daemon lay them out.
class SystemPaths {
 public:
  explicit SystemPaths(std::filesystem::path root) : root_(std::move(root)) {}

  // TVX_SYSTEM_ROOT when set, else $XDG_STATE_HOME/tarvenix/system, else
  // ~/.local/state/tarvenix/system: the app's own default.
  static std::filesystem::path defaultRoot();

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path appSocket() const { return root_ / "var/run/com.tarvenix.mac.socket"; }
  std::filesystem::path appLock() const { return root_ / "var/run/com.tarvenix.mac.lock"; }
  std::filesystem::path helperSocket() const {
    return root_ / "var/run/com.tarvenix.mac.helper.socket";
  }
  std::filesystem::path helperLock() const {
    return root_ / "var/run/com.tarvenix.mac.helper.socket.lock";
  }
  std::filesystem::path installedHelper() const {
    return root_ / "Library/PrivilegedHelperTools/com.tarvenix.mac.helper";
  }
  std::filesystem::path helperJobDescription() const {
    return root_ / "Library/LaunchDaemons/com.tarvenix.mac.helper.plist";
  }
  std::filesystem::path vpnConfigurations() const {
    return root_ / "Library/Preferences/SystemConfiguration/vpn-configurations.json";
  }
  std::filesystem::path logs() const { return root_ / "var/log"; }
  // The console's transcript: every session's lines, masked like the screen.
  std::filesystem::path transcript() const { return root_ / "var/log/tarvenix-ui.log"; }
  std::filesystem::path reports() const { return root_ / "Library/Logs/DiagnosticReports"; }

 private:
  std::filesystem::path root_;
};

}  // namespace tvx::ui
