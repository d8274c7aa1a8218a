#pragma once

// For the console's process tests: a program on a pseudo-terminal driven by keys, a fake app
// on the app's socket that records what it is sent, and a machine with the real app.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "channel/message_codec.h"
#include "channel/method_codec.h"
#include "fakes/temp_dir.h"
#include "support/app_connection.h"
#include "support/eventually.h"

namespace tvx::testing {

using namespace std::chrono_literals;

// Output without terminal control sequences and carriage returns, as a person reads it.
inline std::string plainText(const std::string& raw) {
  std::string text;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '\r' || c == '\x07') continue;
    if (c == '\x1b' && i + 1 < raw.size() && raw[i + 1] == '[') {
      // ESC [ digits ; ? ... a letter
      std::size_t end = i + 2;
      while (end < raw.size() && !std::isalpha(static_cast<unsigned char>(raw[end]))) ++end;
      i = end;
      continue;
    }
    text += c;
  }
  return text;
}

// A program on a pseudo-terminal of 80 columns: keys are typed into it, and everything it
// writes is collected by a thread of this object's own.
class Terminal {
 public:
  Terminal(const std::vector<std::string>& args,
           const std::vector<std::pair<std::string, std::string>>& environment = {},
           const std::filesystem::path& folder = {}) {
    winsize size{};
    size.ws_col = 80;
    size.ws_row = 24;
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      ::setenv("TERM", "xterm", 1);
      for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
      if (!folder.empty() && ::chdir(folder.c_str()) != 0) ::_exit(126);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    reader_ = std::thread([this] { readLoop(); });
  }
  ~Terminal() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (master_ >= 0) ::close(master_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  void type(const std::string& keys) {
    std::size_t done = 0;
    while (done < keys.size()) {
      ssize_t n = ::write(master_, keys.data() + done, keys.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  // Everything written so far, and as a person reads it.
  std::string raw() {
    std::lock_guard lock(mutex_);
    return output_;
  }
  std::string text() { return plainText(raw()); }

  // Waits until the plain text holds `wanted` at least `times` times; false after the patience.
  bool waitFor(const std::string& wanted, int times = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience,
                             [&] { return count(plainText(output_), wanted) >= times; });
  }

  static int count(const std::string& text, const std::string& wanted) {
    int found = 0;
    for (auto at = text.find(wanted); at != std::string::npos; at = text.find(wanted, at + 1)) {
      ++found;
    }
    return found;
  }

  // The exit status once the program has ended (nullopt: still running after the patience, or
  // killed by a signal). Everything the program wrote has been read by then: its output stays
  // in the terminal after it exits until the reader takes it.
  std::optional<int> exitStatus() {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        break;
      }
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, 20ms);
    }
    if (status_) {
      // A process the program started may keep the terminal open after it: not for long.
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, 2s, [&] { return readAll_; });
    }
    if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }
  bool running() {
    if (status_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return !status_;
  }
  pid_t pid() const { return pid_; }

 private:
  void readLoop() {
    char buffer[65536];
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      int ready = ::poll(&p, 1, 50);
      if (ready <= 0) continue;
      ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        {
          std::lock_guard lock(mutex_);
          readAll_ = true;
        }
        changed_.notify_all();
        return;  // the program's side has closed (EIO): nothing more comes
      }
      {
        std::lock_guard lock(mutex_);
        output_.append(buffer, static_cast<std::size_t>(n));
      }
      changed_.notify_all();
    }
  }

  int master_ = -1;
  pid_t pid_ = -1;
  std::optional<int> status_;
  bool readAll_ = false;  // the reader met the end of the program's output
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
};

// A stand-in for the app on a socket: records every call and event it gets, answers each call
// with what `answer` gives (nullopt: never), and can hand the UI a link as the deep-link plugin
// does.
class FakeApp {
 public:
  struct Call {
    std::string channel;
    std::string method;
    std::map<std::string, std::string> arguments;
  };
  using Answer = std::function<std::optional<Bytes>(const Call&)>;

  FakeApp(std::filesystem::path socket, Answer answer)
      : socket_(std::move(socket)), answer_(std::move(answer)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_.c_str(), sizeof(address.sun_path) - 1);
    std::filesystem::create_directories(socket_.parent_path());
    ::unlink(socket_.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0) {
      throw std::runtime_error("cannot listen on " + socket_.string());
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeApp() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    {
      std::lock_guard lock(mutex_);
      if (connection_ >= 0) ::shutdown(connection_, SHUT_RDWR);
    }
    thread_.join();
    ::close(listener_);
    if (connection_ >= 0) ::close(connection_);
  }

  // Waits until `count` calls have come; a copy of them all.
  std::vector<Call> waitForCalls(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kPatience, [&] { return calls_.size() >= count; });
    return calls_;
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool waitForConnection() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return connection_ >= 0; });
  }

  // Hands `url` to the UI layer as a universal link.
  void pushLink(const std::string& url) {
    Bytes message = MethodCodec::encodeCall({"link", Value(url)});
    send(Value(ValueList{Value("call"), Value(9000), Value("com.tarvenix.plugins/deep_link"),
                         Value(message)}));
  }

  // Ends the connection as an app that goes away does.
  void hangUp() {
    std::lock_guard lock(mutex_);
    if (connection_ >= 0) ::shutdown(connection_, SHUT_RDWR);
  }

 private:
  void send(const Value& body) {
    Bytes frame = Frame::of(body);
    std::lock_guard lock(mutex_);
    if (connection_ >= 0) ::send(connection_, frame.data(), frame.size(), MSG_NOSIGNAL);
  }

  bool readExactly(int fd, std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      ssize_t n = ::recv(fd, data + done, size - done, 0);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  void serve() {
    while (!stop_) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      {
        std::lock_guard lock(mutex_);
        if (connection_ >= 0) ::close(connection_);
        connection_ = fd;
      }
      changed_.notify_all();
      for (;;) {
        std::uint8_t header[Frame::kHeaderSize];
        if (!readExactly(fd, header, sizeof header)) break;
        std::uint32_t size = Frame::bodySize(header);
        Bytes body(size);
        if (!readExactly(fd, body.data(), size)) break;
        auto value = MessageCodec::decode(body);
        if (!value.ok()) break;
        const auto& list = *value.value().getIf<ValueList>();
        if (list[0] != Value("call")) continue;
        const auto* bytes = list[3].getIf<std::vector<std::uint8_t>>();
        auto call = MethodCodec::decodeCall(*bytes);
        Call seen{*list[2].getIf<std::string>(), call.ok() ? call.value().method : "", {}};
        if (call.ok() && call.value().arguments) {
          if (const auto* map = call.value().arguments->getIf<ValueMap>()) {
            for (const auto& [key, item] : map->entries()) {
              const auto* k = key.getIf<std::string>();
              const auto* v = item.getIf<std::string>();
              if (k != nullptr && v != nullptr) seen.arguments[*k] = *v;
            }
          }
        }
        auto reply = answer_(seen);
        {
          std::lock_guard lock(mutex_);
          calls_.push_back(seen);
        }
        changed_.notify_all();
        if (reply) send(Value(ValueList{Value("reply"), list[1], Value(*reply)}));
      }
    }
  }

  std::filesystem::path socket_;
  Answer answer_;
  int listener_ = -1;
  int connection_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
};

// Waits until `file` holds `text` (a console writes each line it reads to its transcript before
// it runs it); false after the patience.
inline bool fileHolds(const std::filesystem::path& file, const std::string& text) {
  return eventually([&] { return readFile(file).find(text) != std::string::npos; }, kPatience);
}

// A fresh system root in a temporary folder, and the app of the build (or a packet-tunnel copy
// of it) started on it on request. Whatever runs on the root at the end is stopped.
class ConsoleMachine {
 public:
  enum class Mode { helper, packetTunnel };

  explicit ConsoleMachine(Mode mode = Mode::helper) {
    char pattern[] = "/tmp/tvx-console-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    root = dir / "root";
    std::filesystem::create_directories(root / "var/log");
    std::filesystem::create_directories(root / "var/run");
    bundle = TVX_APP_BUNDLE;
    if (mode == Mode::packetTunnel) {
      bundle = dir / "Tarvenix.app";
      std::filesystem::copy(TVX_APP_BUNDLE, bundle, std::filesystem::copy_options::recursive);
      std::filesystem::create_directories(bundle / "Contents/PlugIns/PacketTunnel.appex");
    }
  }
  ~ConsoleMachine() {
    stopAll();
    app.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  ConsoleMachine(const ConsoleMachine&) = delete;
  ConsoleMachine& operator=(const ConsoleMachine&) = delete;

  std::filesystem::path appSocket() const { return root / "var/run/com.tarvenix.mac.socket"; }
  std::filesystem::path helperSocket() const {
    return root / "var/run/com.tarvenix.mac.helper.socket";
  }

  // Starts the app; true once it takes connections.
  bool launch(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{(bundle / "Contents/MacOS/Tarvenix").string(), "--system-root",
                                  root.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    app = std::make_unique<Process>(args, dir, "app");
    return connectWhenListening(appSocket()) != nullptr;
  }

  // Starts the bundle's helper daemon on the root's socket with `extra` arguments; true once it
  // serves.
  bool startDaemon(std::vector<std::string> extra) {
    std::vector<std::string> args{
        (bundle / "Contents/Library/LaunchServices/com.tarvenix.mac.helper").string(), "--socket",
        helperSocket().string(), "--system-root", root.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    daemon = std::make_unique<Process>(args, dir, "daemon");
    return connectWhenListening(helperSocket()) != nullptr;
  }

  // The console on this root, with its output in files.
  std::unique_ptr<Process> console(std::vector<std::string> extra, const std::string& name) {
    std::vector<std::string> args{TVX_UI, "--system-root", root.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Process>(args, dir, name);
  }

  // The console running `content` as a script (kept in NAME.txt) with `extra` options before it.
  std::unique_ptr<Process> script(const std::string& name, const std::string& content,
                                  std::vector<std::string> extra = {}) {
    extra.insert(extra.end(), {"--script", write(name + ".txt", content).string()});
    return console(std::move(extra), name);
  }

  // The console reading `content` (kept in NAME.txt) from standard input that is not a terminal.
  std::unique_ptr<Process> piped(const std::string& name, const std::string& content) {
    std::vector<std::string> args{
        "/bin/sh", "-c",          "exec \"$0\" --system-root \"$1\" < \"$2\"",
        TVX_UI,    root.string(), write(name + ".txt", content).string()};
    return std::make_unique<Process>(args, dir, name);
  }

  std::filesystem::path write(const std::string& name, const std::string& content) const {
    std::filesystem::path file = dir / name;
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }

  // Quits the app and whatever helper daemon serves the root.
  void stopAll() {
    Process stop({TVX_UI, "--system-root", root.string(), "--stop"}, dir, "stop-all");
    stop.exitStatus();
    daemon.reset();
  }

  std::filesystem::path dir;
  std::filesystem::path root;
  std::filesystem::path bundle;
  std::unique_ptr<Process> app;
  std::unique_ptr<Process> daemon;
};

}  // namespace tvx::testing
