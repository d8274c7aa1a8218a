#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "raw_client.h"
#include "support/eventually.h"

extern char** environ;

namespace tvx::testing {

// The helper daemon started by the test itself, as its child: `PROGRAM --socket SOCKET`.
// Killed and reaped when the object goes away.
class DaemonProcess {
 public:
  DaemonProcess(const std::filesystem::path& program, const std::filesystem::path& socket) {
    std::string path = program.string();
    std::string socketText = socket.string();
    std::vector<char*> argv{path.data(), const_cast<char*>("--socket"), socketText.data(), nullptr};
    if (::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start the daemon");
    }
  }
  ~DaemonProcess() {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until the daemon accepts connections; false when it does not within `limit`.
  bool waitServing(const std::filesystem::path& socket,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    bool served = false;
    eventually(
        [&] {
          served = RawClient(socket).connected();
          return served || !running();
        },
        limit);
    return served;
  }

  bool running() {
    if (exited_) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      status_ = status;
    }
    return !exited_;
  }

  // The exit status once the daemon has ended; none when it still runs after `limit`.
  std::optional<int> waitExit(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (!eventually([this] { return !running(); }, limit)) return std::nullopt;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

}  // namespace tvx::testing
