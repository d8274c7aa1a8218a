#pragma once

#include <filesystem>
#include <string>

namespace tvx::sim {

// The root folder R of the simulated machine and the fixed paths under it. The absolute paths
// the host names under /Library/PrivilegedHelperTools/ and /Library/LaunchDaemons/ map into R;
// every other path is taken as given.
class SystemRoot {
 public:
  explicit SystemRoot(std::filesystem::path root) : root_(std::move(root)) {}

  // $TVX_SYSTEM_ROOT when set, else $XDG_STATE_HOME/tarvenix/system, else
  // ~/.local/state/tarvenix/system.
  static std::filesystem::path defaultPath();

  const std::filesystem::path& root() const { return root_; }

  // Maps a path the host names to where it lives on this machine.
  std::filesystem::path map(const std::string& hostPath) const;

  // Creates R when it is missing (its missing parents as the umask gives them; R itself 0755).
  // Throws std::filesystem::filesystem_error when it cannot.
  void createRoot() const;
  // Creates R and the folders below it that the simulated system writes to; each one it makes
  // gets 0755 whatever the umask (see TrustedPath). Folders that exist are left as they are.
  // Throws std::filesystem::filesystem_error when it cannot.
  void createFolders() const;

  std::filesystem::path installedHelper() const {
    return root_ / "Library/PrivilegedHelperTools/com.tarvenix.mac.helper";
  }
  std::filesystem::path helperJobDescription() const {
    return root_ / "Library/LaunchDaemons/com.tarvenix.mac.helper.plist";
  }
  std::filesystem::path helperSocket() const {
    return root_ / "var/run/com.tarvenix.mac.helper.socket";
  }
  std::filesystem::path appSocket() const { return root_ / "var/run/com.tarvenix.mac.socket"; }
  std::filesystem::path appLock() const { return root_ / "var/run/com.tarvenix.mac.lock"; }
  std::filesystem::path vpnConfigurations() const {
    return root_ / "Library/Preferences/SystemConfiguration/vpn-configurations.json";
  }
  std::filesystem::path systemLog() const { return root_ / "var/log/system.log"; }
  std::filesystem::path packetTunnelJournal() const { return root_ / "var/log/PacketTunnel.jsonl"; }
  std::filesystem::path helperLog() const { return root_ / "var/log/com.tarvenix.mac.helper.log"; }
  std::filesystem::path helperJournal() const {
    return root_ / "var/log/com.tarvenix.mac.helper.jsonl";
  }

 private:
  std::filesystem::path root_;
};

}  // namespace tvx::sim
