#include "system_stop.h"

#include <signal.h>

#include <thread>

#include "app_client.h"
#include "helper_socket_client.h"
#include "root_processes.h"

namespace tvx::ui {

namespace {

using Clock = std::chrono::steady_clock;

// Waits until nobody holds `lock`; false when someone still does after `patience`.
bool released(const std::filesystem::path& lock, std::chrono::milliseconds patience) {
  auto deadline = Clock::now() + patience;
  while (RootProcesses::holder(lock)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Asks the holder of `lock` to go with `ask`, then with SIGTERM; true once it has gone.
bool endHolder(const std::filesystem::path& lock, const std::string& what,
               const std::function<bool()>& ask, std::chrono::milliseconds patience,
               const std::function<void(const std::string&)>& say) {
  auto pid = RootProcesses::holder(lock);
  if (!pid) return true;
  std::string named = what + " (pid " + std::to_string(*pid) + ")";
  if (ask() && released(lock, patience)) {
    say("stopped " + named);
    return true;
  }
  if (auto still = RootProcesses::holder(lock); still && *still == *pid) {
    ::kill(*pid, SIGTERM);
    if (released(lock, patience)) {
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
