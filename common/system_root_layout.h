#pragma once

#include <filesystem>

namespace tvx::common {

// The root folder R of the simulated machine and where the files that more than one program
// reads or writes lie under it: the app and the simulated system, the helper daemon, and the
// console.
class SystemRootLayout {
 public:
  explicit SystemRootLayout(std::filesystem::path root) : root_(std::move(root)) {}

  // $TVX_SYSTEM_ROOT when set and not empty, else $XDG_STATE_HOME/tarvenix/system, else
  // ~/.local/state/tarvenix/system (./.local/state/tarvenix/system without a home).
  static std::filesystem::path defaultRoot();

  const std::filesystem::path& root() const { return root_; }

  std::filesystem::path installedHelper() const {
    return root_ / "Library/PrivilegedHelperTools/com.tarvenix.mac.helper";
  }
  std::filesystem::path helperJobDescription() const {
    return root_ / "Library/LaunchDaemons/com.tarvenix.mac.helper.plist";
  }
  std::filesystem::path helperSocket() const {
    return root_ / "var/run/com.tarvenix.mac.helper.socket";
  }
  // The daemon holds it for its whole life: SOCKET.lock.
  std::filesystem::path helperLock() const {
    return root_ / "var/run/com.tarvenix.mac.helper.socket.lock";
  }
  // The daemon's private folder for installers it runs.
  std::filesystem::path helperStaging() const { return root_ / "var/db/com.tarvenix.mac.helper"; }
  std::filesystem::path appSocket() const { return root_ / "var/run/com.tarvenix.mac.socket"; }
  // The app holds it for its whole life.
  std::filesystem::path appLock() const { return root_ / "var/run/com.tarvenix.mac.lock"; }
  std::filesystem::path vpnConfigurations() const {
    return root_ / "Library/Preferences/SystemConfiguration/vpn-configurations.json";
  }
  // The folder of every log and journal.
  std::filesystem::path logs() const { return root_ / "var/log"; }
  std::filesystem::path systemLog() const { return root_ / "var/log/system.log"; }
  std::filesystem::path packetTunnelJournal() const { return root_ / "var/log/PacketTunnel.jsonl"; }
  std::filesystem::path helperLog() const { return root_ / "var/log/com.tarvenix.mac.helper.log"; }
  std::filesystem::path helperJournal() const {
    return root_ / "var/log/com.tarvenix.mac.helper.jsonl";
  }

 private:
  std::filesystem::path root_;
};

}  // namespace tvx::common
