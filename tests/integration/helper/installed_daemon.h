#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "daemon_process.h"
#include "helper_system.h"
#include "raw_client.h"
#include "support/eventually.h"
#include "update_signature.h"

namespace tvx::testing {

constexpr const char* kGetVersion = "getVersionWithCompletion:";
constexpr const char* kUpdate = "inAppUpdateWithPath:processID:reply:";

// An installed helper daemon, started by the test on the machine's socket.
class Daemon {
 public:
  explicit Daemon(uid_t recordedUid = ::getuid())
      : machine(sim::AuthorizationAnswer::allow, recordedUid) {
    machine.install();
    start();
  }

  // Starts the installed daemon (again); false when it does not serve.
  bool start() {
    process.reset();
    process.emplace(machine.systemRoot.installedHelper(), machine.socket());
    serving = process->waitServing(machine.socket());
    return serving;
  }

  // Sends one request on a connection of its own and returns the reply's values.
  std::optional<ValueList> request(const ValueList& frame) {
    RawClient client(machine.socket());
    if (!client.send(frame)) return std::nullopt;
    return client.read();
  }
  std::optional<ValueList> access(const std::string& path) {
    return request({Value(1), Value("access:completion:"), Value(path)});
  }
  bool answersVersion() {
    auto reply = request({Value(9), Value(kGetVersion)});
    return reply == ValueList{Value(9), Value("1.0.0"), Value("100")};
  }

  // The daemon's private staging folder.
  std::filesystem::path stagingFolder() const {
    return machine.systemRoot.root() / "var/db/com.tarvenix.mac.helper";
  }

  HelperSystem machine;
  std::optional<DaemonProcess> process;
  bool serving = false;
};

// An installer that records its arguments and environment beside itself, then exits `code`.
inline std::filesystem::path writeInstaller(const TempDir& dir, const std::string& name, int code) {
  auto path = dir.path() / "downloads" / name;
  std::string marker = path.string();
  dir.write("downloads/" + name, "#!/bin/sh\necho \"$@\" > '" + marker +
                                     ".args'\ntr '\\0' '\\n' < /proc/$$/environ > '" + marker +
                                     ".env'\nexit " + std::to_string(code) + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// A signed installer that, once started, writes its own path (the staged copy) and process id
// to NAME.started and then waits until the test releases it (or it is killed).
class SlowInstaller {
 public:
  SlowInstaller(const TempDir& dir, const std::string& name) {
    path_ = dir.path() / "downloads" / name;
    fifo_ = path_.string() + ".release";
    started_ = path_.string() + ".started";
    std::filesystem::create_directories(path_.parent_path());
    if (::mkfifo(fifo_.c_str(), 0666) != 0) throw std::runtime_error("mkfifo failed");
    dir.write("downloads/" + name, "#!/bin/sh\necho \"$0 $$\" > '" + started_.string() +
                                       ".new'\nmv '" + started_.string() + ".new' '" +
                                       started_.string() + "'\ncat '" + fifo_.string() +
                                       "' > /dev/null\n");
    ::chmod(path_.c_str(), 0755);
    sign(path_);
  }
  ~SlowInstaller() { release(std::chrono::milliseconds(200)); }

  const std::filesystem::path& path() const { return path_; }

  // Waits until the installer runs; false when it does not within `limit`.
  bool waitStarted(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (!eventually([&] { return std::filesystem::exists(started_); }, limit)) return false;
    std::ifstream in(started_);
    in >> staged_ >> pid_;
    return pid_ > 0;
  }
  // The staged copy that runs, and the process running it (after waitStarted()).
  std::filesystem::path staged() const { return staged_; }
  pid_t pid() const { return pid_; }

  // Lets a waiting installer end; false when none was waiting within `limit`.
  bool release(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    int fd = -1;
    eventually(
        [&] {
          fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          return fd >= 0;
        },
        limit);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }

 private:
  std::filesystem::path path_;
  std::filesystem::path fifo_;
  std::filesystem::path started_;
  std::filesystem::path staged_;
  pid_t pid_ = 0;
};

// The user and group ids of "nobody", when there is such a user.
inline std::optional<std::pair<uid_t, gid_t>> nobody() {
  const passwd* entry = ::getpwnam("nobody");
  if (entry == nullptr) return std::nullopt;
  return std::make_pair(entry->pw_uid, entry->pw_gid);
}

// Runs `work` in a child process that has become user `uid`, group `gid` (no supplementary
// groups) and returns the text it produced; none when the child could not switch, failed, or
// did not finish within `limit` (it is then killed).
inline std::optional<std::string> runAs(
    uid_t uid, gid_t gid, const std::function<std::string()>& work,
    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    // The daemon may close a connection before everything was sent: that is a close, not a
    // signal that ends the child.
    ::signal(SIGPIPE, SIG_IGN);
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(4);
    std::string result = work();
    const char* data = result.data();
    std::size_t left = result.size();
    while (left > 0) {
      ssize_t n = ::write(pipeFds[1], data, left);
      if (n <= 0) ::_exit(5);
      data += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string result;
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool complete = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{pipeFds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n < 0) break;
    if (n == 0) {
      complete = true;
      break;
    }
    result.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  if (!complete) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return result;
}

// The number of threads of process `pid`.
inline std::size_t threadsOf(pid_t pid) {
  std::size_t count = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return count;
}

// A "VmNAME:" figure of /proc/PID/status, in KiB; 0 when it cannot be read.
inline std::size_t memoryKib(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::stoul(line.substr(name.size() + 1));
  }
  return 0;
}

}  // namespace tvx::testing
