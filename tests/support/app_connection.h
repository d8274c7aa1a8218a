#pragma once

// The app as a process, driven over its socket: a client that speaks the socket's frames by hand,
// and a child process with its output in files. For tests and benchmarks that run real programs.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "channel/frame.h"
#include "channel/message_codec.h"
#include "channel/method_codec.h"
#include "support/eventually.h"
#include "support/unix_socket.h"

extern char** environ;

namespace tvx::testing {

using namespace std::chrono_literals;

// Only keeps a broken test from hanging; nothing here measures time.
inline constexpr auto kPatience = std::chrono::seconds(20);

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A connection to the app's socket, speaking frames by hand.
class Connection {
 public:
  // `asUser`: when this process runs as root, connects with that effective user id (the app
  // only accepts peers of its own user; the kernel records the peer at connect time).
  explicit Connection(const std::filesystem::path& path,
                      std::optional<uid_t> asUser = std::nullopt) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool switched = asUser && ::geteuid() == 0 && *asUser != 0 && ::seteuid(*asUser) == 0;
    ok_ = connectUnixSocket(fd_, path);
    if (switched && ::seteuid(0) != 0) ok_ = false;
  }
  ~Connection() { ::close(fd_); }
  bool ok() const { return ok_; }

  bool send(const Bytes& frame) {
    return ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(frame.size());
  }
  bool event(const char* name, std::optional<std::string> url = std::nullopt,
             bool withUrl = false) {
    ValueList body{Value("event"), Value(name)};
    if (withUrl) body.push_back(url ? Value(*url) : Value());
    return send(Frame::of(Value(body)));
  }
  // Sends a call with `id` without waiting for its reply.
  bool sendCall(std::int64_t id, const std::string& channel, const std::string& method,
                std::optional<Value> arguments = std::nullopt) {
    return send(callFrame(id, channel, method, std::move(arguments)));
  }
  static Bytes callFrame(std::int64_t id, const std::string& channel, const std::string& method,
                         std::optional<Value> arguments = std::nullopt) {
    Bytes message = MethodCodec::encodeCall({method, std::move(arguments)});
    return Frame::of(
        Value(ValueList{Value("call"), Value::integer(id), Value(channel), Value(message)}));
  }
  // Calls `method` on `channel`; the decoded reply, or nullopt.
  std::optional<MethodReply> call(const std::string& channel, const std::string& method,
                                  std::optional<Value> arguments = std::nullopt) {
    std::int64_t id = nextId_++;
    if (!sendCall(id, channel, method, std::move(arguments))) return std::nullopt;
    for (;;) {
      auto frame = read();
      if (!frame) return std::nullopt;
      const auto& list = *frame->getIf<ValueList>();
      if (*list[0].getIf<std::string>() == "reply" && list[1] == Value::integer(id)) {
        return MethodCodec::decodeReply(*list[2].getIf<std::vector<std::uint8_t>>()).value();
      }
    }
  }
  // The next frame's value, or nullopt when the connection ended.
  // `patience` bounds the wait for the frame's first byte; the rest of a frame that has begun
  // gets the usual patience, so that a short wait never cuts a frame in two.
  std::optional<Value> read(std::chrono::milliseconds patience = kPatience) {
    std::uint8_t header[Frame::kHeaderSize];
    if (!readExactly(header, sizeof header, patience)) return std::nullopt;
    Bytes body(Frame::bodySize(header));
    if (!readExactly(body.data(), body.size(), kPatience)) return std::nullopt;
    auto value = MessageCodec::decode(body);
    if (!value.ok()) return std::nullopt;
    return value.value();
  }
  bool closedByPeer() {
    std::uint8_t byte;
    return !readExactly(&byte, 1);
  }

 private:
  bool readExactly(std::uint8_t* data, std::size_t size,
                   std::chrono::milliseconds patience = kPatience) {
    std::size_t done = 0;
    while (done < size) {
      pollfd p{fd_, POLLIN, 0};
      auto wait = done == 0 ? patience : std::chrono::milliseconds(kPatience);
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
        return false;
      }
      ssize_t n = ::recv(fd_, data + done, size - done, 0);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  int fd_;
  bool ok_ = false;
  std::int64_t nextId_ = 1;
};

// A process with its standard output and error in files.
class Process {
 public:
  // `asUser`: when this process runs as root, the child runs with that user and group id.
  Process(const std::vector<std::string>& args, const std::filesystem::path& logs,
          const std::string& name, std::optional<std::pair<uid_t, gid_t>> asUser = std::nullopt) {
    out = logs / (name + ".out");
    err = logs / (name + ".err");
    if (asUser && ::geteuid() == 0) {
      spawnAs(args, *asUser);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Process() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void signal(int number) { ::kill(pid_, number); }
  pid_t pid() const { return pid_; }
  // Whether the process has not ended yet (checked now, without waiting).
  bool running() {
    if (status_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return !status_;
  }

  // The exit status once the process has ended, or nullopt if it is still running (or died
  // of a signal) after the patience.
  std::optional<int> exitStatus() {
    eventually([this] { return !running(); }, kPatience);
    if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }
  std::string output() const { return readFile(out); }
  std::string errors() const { return readFile(err); }

  std::filesystem::path out;
  std::filesystem::path err;

 private:
  // fork and exec with the user's ids; only async-signal-safe calls in the child.
  void spawnAs(const std::vector<std::string>& args, std::pair<uid_t, gid_t> user) {
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::dup2(in, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 ||
          ::setgroups(0, nullptr) != 0 || ::setgid(user.second) != 0 || ::setuid(user.first) != 0) {
        ::_exit(127);
      }
      ::execve(argv[0], argv.data(), environ);
      ::_exit(127);
    }
    ::close(in);
    ::close(o);
    ::close(e);
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Connects once something listens at `path`; nullptr if nothing does within the patience.
inline std::unique_ptr<Connection> connectWhenListening(const std::filesystem::path& path) {
  std::unique_ptr<Connection> connection;
  eventually(
      [&] {
        connection = std::make_unique<Connection>(path);
        return connection->ok();
      },
      kPatience);
  return connection->ok() ? std::move(connection) : nullptr;
}

}  // namespace tvx::testing
