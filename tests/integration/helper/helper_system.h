#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/event_counter.h"
#include "fakes/fake_bundle.h"
#include "fakes/manual_main_queue.h"
#include "fakes/temp_dir.h"
#include "helper/tvx_xpc.h"
#include "runtime/sim_file_system.h"
#include "runtime/system_root.h"
#include "security/sim_authorization.h"
#include "security/sim_job_bless.h"
#include "update_public_key.h"
#include "xpc/sim_xpc_connection_factory.h"

namespace tvx::testing {

// Standard output of the host, kept and counted.
class RecordingConsole : public Console {
 public:
  void writeLine(std::string_view line) override {
    {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    }
    written.notify();
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  EventCounter written;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A simulated machine in a temporary folder: the system root R, an application bundle that
// carries the helper daemon (build 100) and a test core library, and the simulated platform
// around them. Every folder can be passed through by any user. A daemon that the client
// launched is killed when the machine goes away; the daemon also ends by itself once its socket
// file is gone.
class HelperSystem {
 public:
  explicit HelperSystem(sim::AuthorizationAnswer answer = sim::AuthorizationAnswer::allow,
                        uid_t clientUid = ::getuid())
      : authorization(answer),
        bless(systemRoot, authorization, bundle, clientUid, TVX_UPDATE_PUBLIC_KEY_HEX),
        clientUid_(clientUid) {
    ::chmod(dir.path().c_str(), 0755);
    systemRoot.createFolders();
    bundle.path = bundlePath().string();
    bundle.frameworks = (bundlePath() / "Contents/Frameworks").string();
    bundle.info["HelperCFBundleShortVersionString"] = "1.0.0";
    bundle.info["HelperCFBundleVersion"] = "100";
    putInBundle(TVX_DAEMON_PATH);
    std::filesystem::create_directories(bundlePath() / "Contents/Frameworks");
    std::filesystem::copy_file(TVX_TEST_CORE_PATH, corePath());
  }
  ~HelperSystem() { killLaunchedDaemon(); }

  std::filesystem::path bundlePath() const { return dir / "Tarvenix.app"; }
  std::string corePath() const { return *bundle.frameworks + "/core.dylib"; }
  std::filesystem::path socket() const { return systemRoot.helperSocket(); }

  // Replaces the helper the bundle carries.
  void putInBundle(const std::filesystem::path& daemon) {
    std::filesystem::path helper =
        bundlePath() / "Contents/Library/LaunchServices/com.tarvenix.mac.helper";
    std::filesystem::create_directories(helper.parent_path());
    std::filesystem::copy_file(daemon, helper, std::filesystem::copy_options::overwrite_existing);
  }

  // Puts a helper file with `contents` in place by hand, beside a job description that holds
  // only its label: an installed helper, as far as the client can tell.
  void placeHelperByHand(const std::string& contents) {
    dir.write("root/Library/PrivilegedHelperTools/com.tarvenix.mac.helper", contents);
    ::chmod(systemRoot.installedHelper().c_str(), 0755);
    dir.write("root/Library/LaunchDaemons/com.tarvenix.mac.helper.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>Label</key><string>com.tarvenix.mac.helper</string></dict></plist>\n");
  }

  HelperPlatform platform() {
    return {&queue, &console, &fileSystem, &authorization, &bless, &xpc};
  }
  TVXXPC makeXpc() { return TVXXPC(bundle, platform()); }

  // Installs the bundle's helper as an administrator would allow it.
  void install() {
    sim::SimAuthorization allowing(sim::AuthorizationAnswer::allow);
    sim::SimJobBless blessing(systemRoot, allowing, bundle, clientUid(), TVX_UPDATE_PUBLIC_KEY_HEX);
    AuthorizationItem item{"com.apple.ServiceManagement.blesshelper", 0, nullptr, 0};
    AuthorizationRights rights{1, &item};
    AuthorizationRef ref{};
    allowing.create(&rights, 0x13, &ref);
    JobBlessError error;
    if (!blessing.bless(JobDomain::systemLaunchd, "com.tarvenix.mac.helper", ref, &error)) {
      throw std::runtime_error(error.localizedDescription);
    }
  }
  uid_t clientUid() const { return clientUid_; }

  // The process id in the daemon's lock file.
  std::optional<pid_t> daemonPid() const {
    std::ifstream in(systemRoot.helperSocket().string() + ".lock");
    long pid = 0;
    if (in >> pid && pid > 0) return static_cast<pid_t>(pid);
    return std::nullopt;
  }
  // Whether some daemon holds the lock of the socket.
  bool lockHeld() const {
    int fd = ::open((systemRoot.helperSocket().string() + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
  }
  void killLaunchedDaemon() {
    if (lockHeld()) {
      if (auto pid = daemonPid()) ::kill(*pid, SIGKILL);
    }
  }

  std::string journal() const { return TempDir::read(systemRoot.helperJournal()); }
  std::string log() const { return TempDir::read(systemRoot.helperLog()); }

  TempDir dir;
  sim::SystemRoot systemRoot{dir / "root"};
  FakeBundle bundle;
  ManualMainQueue queue;
  RecordingConsole console;
  sim::SimFileSystem fileSystem{systemRoot};
  sim::SimAuthorization authorization;
  sim::SimJobBless bless;
  sim::SimXpcConnectionFactory xpc{systemRoot};

 private:
  uid_t clientUid_;
};

}  // namespace tvx::testing
