#include "ui_console/system_stop.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "ui_console/app_client.h"
#include "ui_console/helper_socket_client.h"
#include "ui_console/root_processes.h"

namespace tvx::ui {

namespace {

using Clock = std::chrono::steady_clock;

// The process `pid`, held by a process descriptor so that its id cannot be given to another
// process while we wait; gone() waits until it has ended, its descriptors (the app's socket among
// them) closed. Releasing its lock is not enough: the process closes its files one by one.
class Holder {
 public:
  explicit Holder(pid_t pid) : pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~Holder() {
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // True once the process has ended (at once when it had already ended when we looked).
  bool gone(std::chrono::milliseconds patience) const {
    if (pidfd_ < 0) return true;
    auto deadline = Clock::now() + patience;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd ended{pidfd_, POLLIN, 0};
      int ready = ::poll(&ended, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (ready > 0) return true;
      if (ready == 0) return false;
      if (errno != EINTR) return false;
    }
  }

 private:
  int pidfd_;
};

// Asks the holder of `lock` to go with `ask`, then with SIGTERM; true once it has gone.
bool endHolder(const std::filesystem::path& lock, const std::string& what,
               const std::function<bool()>& ask, std::chrono::milliseconds patience,
               const std::function<void(const std::string&)>& say) {
  auto pid = RootProcesses::holder(lock);
  if (!pid) return true;
  Holder holder(*pid);
  std::string named = what + " (pid " + std::to_string(*pid) + ")";
  if (ask() && holder.gone(patience)) {
    say("stopped " + named);
    return true;
  }
  if (auto still = RootProcesses::holder(lock); still && *still == *pid) {
    ::kill(*pid, SIGTERM);
    if (holder.gone(patience)) {
      say("stopped " + named + " with SIGTERM");
      return true;
    }
  }
  say("could not stop " + named);
  return false;
}

}  // namespace

bool stopSystem(const SystemPaths& paths, std::chrono::milliseconds patience,
                const std::function<void(const std::string&)>& say) {
  bool anything =
      RootProcesses::holder(paths.appLock()) || RootProcesses::holder(paths.helperLock());
  bool appGone = endHolder(
      paths.appLock(), "the app",
      [&] {
        auto client = AppClient::connect(paths.appSocket(), nullptr, nullptr);
        return client.ok() && client.value()->sendEvent("quit", std::nullopt);
      },
      patience, say);
  bool daemonGone = endHolder(
      paths.helperLock(), "the helper daemon",
      [&] { return HelperSocketClient::askToExit(paths.helperSocket()); }, patience, say);

  for (const auto& [socket, lock] : {std::pair{paths.appSocket(), paths.appLock()},
                                     std::pair{paths.helperSocket(), paths.helperLock()}}) {
    std::error_code error;
    if (!std::filesystem::is_socket(socket, error)) continue;
    if (RootProcesses::holder(lock) || HelperSocketClient::listening(socket)) continue;
    if (std::filesystem::remove(socket, error)) {
      anything = true;
      say("removed the stale socket " + socket.string());
    }
  }
  if (!anything) say("nothing runs on " + paths.root().string());
  return appGone && daemonGone;
}

}  // namespace tvx::ui
