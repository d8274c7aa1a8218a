#pragma once

// A machine for the reliability tests: a fresh temporary system root, the app bundle of the
// build (or a packet-tunnel copy of it) running as a process on it, the helper daemon, and a
// client of the app's socket that counts replies per call id.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/app_connection.h"
#include "support/eventually.h"

namespace tvx::testing {

inline constexpr const char* kVpnChannel = "com.tarvenix.app/vpn";

// A channel call's arguments: a map of text keys to texts.
inline Value textMap(std::initializer_list<std::pair<std::string, std::string>> entries) {
  ValueMap map;
  for (const auto& [key, value] : entries) map.set(Value(key), Value(value));
  return Value(map);
}

inline std::string describe(const MethodReply& reply) {
  if (const auto* success = std::get_if<SuccessReply>(&reply)) {
    if (!success->value) return "absent";
    if (const auto* text = success->value->getIf<std::string>()) return "text " + *text;
    if (const auto* flag = success->value->getIf<bool>()) return *flag ? "true" : "false";
    return "other value";
  }
  if (const auto* error = std::get_if<ChannelError>(&reply)) {
    return "error " + error->code + ": " + error->message.value_or("");
  }
  return "not implemented";
}

// Replies read from one connection, counted per id, each with the time it arrived.
class ReplyLog {
 public:
  using Clock = std::chrono::steady_clock;

  struct Entry {
    int count = 0;
    std::string first;  // describe() of the first reply
    Clock::time_point arrived;
  };

  // Reads one frame within `patience`; false when none came (or the connection ended).
  // Frames other than replies are counted in `others`.
  bool readOne(Connection& connection, std::chrono::milliseconds patience) {
    auto frame = connection.read(patience);
    if (!frame) return false;
    const auto* list = frame->getIf<ValueList>();
    if (list == nullptr || list->size() != 3 || (*list)[0] != Value("reply")) {
      ++others;
      return true;
    }
    std::int64_t id = Frame::messageId((*list)[1]).value_or(-1);
    const auto* bytes = (*list)[2].getIf<std::vector<std::uint8_t>>();
    Entry& entry = entries[id];
    if (++entry.count == 1) {
      entry.arrived = Clock::now();
      entry.first = "undecodable reply";
      if (bytes != nullptr) {
        auto reply = MethodCodec::decodeReply(*bytes);
        if (reply.ok()) entry.first = describe(reply.value());
      }
    }
    return true;
  }

  // Reads every frame that is already there (or comes within a millisecond).
  void drain(Connection& connection) {
    while (readOne(connection, std::chrono::milliseconds(1))) {
    }
  }

  // Reads until every id of `ids` has a reply or `patience` passes without a frame.
  void readUntilAnswered(Connection& connection, const std::vector<std::int64_t>& ids,
                         std::chrono::milliseconds patience = kPatience) {
    while (!allAnswered(ids) && readOne(connection, patience)) {
    }
  }
  // Keeps reading until `until`, for replies that must not come.
  void readUntil(Connection& connection, Clock::time_point until) {
    while (Clock::now() < until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (!readOne(connection, std::max(left, std::chrono::milliseconds(1)))) {
        if (Clock::now() < until) break;  // the connection ended
      }
    }
  }

  bool allAnswered(const std::vector<std::int64_t>& ids) const {
    for (std::int64_t id : ids) {
      auto it = entries.find(id);
      if (it == entries.end() || it->second.count == 0) return false;
    }
    return true;
  }

  // Problems as lines: ids of `ids` without a reply or with more than one, replies to ids not
  // in `ids`, first replies other than `expected` (when given).
  std::vector<std::string> problems(const std::vector<std::int64_t>& ids,
                                    std::optional<std::string> expected = std::nullopt) const {
    std::vector<std::string> found;
    std::map<std::int64_t, bool> wanted;
    for (std::int64_t id : ids) wanted[id] = true;
    for (std::int64_t id : ids) {
      auto it = entries.find(id);
      if (it == entries.end()) {
        found.push_back("no reply to " + std::to_string(id));
      } else if (it->second.count != 1) {
        found.push_back(std::to_string(it->second.count) + " replies to " + std::to_string(id));
      } else if (expected && it->second.first != *expected) {
        found.push_back("reply to " + std::to_string(id) + " is " + it->second.first);
      }
    }
    for (const auto& [id, entry] : entries) {
      if (!wanted.count(id)) found.push_back("reply to unknown id " + std::to_string(id));
    }
    if (others != 0) found.push_back(std::to_string(others) + " frames that are not replies");
    if (found.size() > 10) found.resize(10);
    return found;
  }

  std::map<std::int64_t, Entry> entries;
  int others = 0;
};

// A count that a longer run sets in the environment variable `name` (for the figures of the
// reliability notes), or `fallback`, the count of an ordinary test run.
inline int countFromEnvironment(const char* name, int fallback) {
  const char* text = std::getenv(name);
  int count = text != nullptr ? std::atoi(text) : 0;
  return count > 0 ? count : fallback;
}

inline std::vector<std::int64_t> idRange(std::int64_t first, std::int64_t count) {
  std::vector<std::int64_t> ids;
  for (std::int64_t i = 0; i < count; ++i) ids.push_back(first + i);
  return ids;
}

// Sends calls with the given ids in one write (as many frames as ids).
inline bool sendCalls(Connection& connection, const std::vector<std::int64_t>& ids,
                      const std::string& method, const std::optional<Value>& arguments) {
  Bytes all;
  for (std::int64_t id : ids) {
    Bytes frame = Connection::callFrame(id, kVpnChannel, method, arguments);
    all.insert(all.end(), frame.begin(), frame.end());
  }
  return connection.send(all);
}

// Calls `method` on the vpn channel and requires the absent answer (the answer of every call
// that returns nothing). Use under ASSERT_NO_FATAL_FAILURE.
inline void callAbsent(Connection& ui, const std::string& method,
                       std::optional<Value> arguments = std::nullopt) {
  auto reply = ui.call(kVpnChannel, method, std::move(arguments));
  ASSERT_TRUE(reply) << method;
  ASSERT_EQ(describe(*reply), "absent") << method;
}

// A fresh system root in a temporary folder with the app of the build on it. When the tests run
// as root, the packet-tunnel machine runs the app as the user "nobody" so that file modes bind
// it; the helper-mode machine runs it as the current user (the daemon refuses peers it does not
// know, and the tests start it themselves).
class AppMachine {
 public:
  enum class Mode { helper, packetTunnel };

  explicit AppMachine(Mode mode = Mode::helper) {
    char pattern[] = "/tmp/tvx-reliability-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    ::chmod(dir.c_str(), 0755);
    root = dir / "root";
    std::filesystem::create_directories(root / "var/run");
    std::filesystem::create_directories(root / "var/log");
    if (mode == Mode::helper) {
      bundle = TVX_APP_BUNDLE;
    } else {
      bundle = dir / "Tarvenix.app";
      std::filesystem::copy(TVX_APP_BUNDLE, bundle, std::filesystem::copy_options::recursive);
      std::filesystem::create_directories(bundle / "Contents/PlugIns/PacketTunnel.appex");
      user = separateUser();
      if (user) chownAll(root);
    }
  }

  // The user and group ids of "nobody" when the tests run as root (for whom file modes do not
  // bind); none otherwise, or when there is no such user.
  static std::optional<std::pair<uid_t, gid_t>> separateUser() {
    if (::geteuid() != 0) return std::nullopt;
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) return std::nullopt;
    return std::make_pair(nobody->pw_uid, nobody->pw_gid);
  }
  ~AppMachine() {
    app.reset();
    stopDaemon();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  AppMachine(const AppMachine&) = delete;
  AppMachine& operator=(const AppMachine&) = delete;

  std::filesystem::path appSocket() const { return root / "var/run/com.tarvenix.mac.socket"; }
  std::filesystem::path helperSocket() const {
    return root / "var/run/com.tarvenix.mac.helper.socket";
  }
  std::filesystem::path installedHelper() const {
    return root / "Library/PrivilegedHelperTools/com.tarvenix.mac.helper";
  }
  std::filesystem::path bundledHelper() const {
    return bundle / "Contents/Library/LaunchServices/com.tarvenix.mac.helper";
  }
  std::filesystem::path daemonJournal() const {
    return root / "var/log/com.tarvenix.mac.helper.jsonl";
  }
  std::filesystem::path daemonLog() const { return root / "var/log/com.tarvenix.mac.helper.log"; }
  std::filesystem::path configurations() const {
    return root / "Library/Preferences/SystemConfiguration/vpn-configurations.json";
  }
  std::optional<uid_t> userId() const {
    return user ? std::optional<uid_t>(user->first) : std::nullopt;
  }

  void launch(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{(bundle / "Contents/MacOS/Tarvenix").string(), "--system-root",
                                  root.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    app = std::make_unique<Process>(args, dir, "app", user);
  }

  // A connection once the app listens; nullptr if it never does.
  std::unique_ptr<Connection> connect() {
    std::unique_ptr<Connection> connection;
    eventually(
        [&] {
          connection = std::make_unique<Connection>(appSocket(), userId());
          return connection->ok() || (app && !app->running());
        },
        kPatience);
    return connection->ok() ? std::move(connection) : nullptr;
  }

  // Starts the bundle's helper daemon on the helper socket with `extra` arguments, its output in
  // files, and waits until it serves.
  bool startDaemon(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{bundledHelper().string(), "--socket", helperSocket().string(),
                                  "--system-root", root.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    daemon = std::make_unique<Process>(args, dir, "daemon");
    auto serving = [&] {
      return daemonPid() == daemon->pid() && std::filesystem::exists(helperSocket());
    };
    return eventually([&] { return serving() || !daemon->running(); }, kPatience) && serving();
  }

  // The process id of the daemon that holds the helper socket's lock, if one does.
  std::optional<pid_t> daemonPid() const {
    std::string lockPath = helperSocket().string() + ".lock";
    int fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    if (!held) return std::nullopt;
    long pid = 0;
    std::ifstream in(lockPath);
    if (in >> pid && pid > 0) return static_cast<pid_t>(pid);
    return std::nullopt;
  }

  // Ends whichever daemon serves this machine (one the test started, or one the app launched).
  void stopDaemon() {
    if (daemon) daemon.reset();
    if (auto pid = daemonPid()) ::kill(*pid, SIGKILL);
  }

  std::filesystem::path dir;
  std::filesystem::path root;
  std::filesystem::path bundle;
  std::optional<std::pair<uid_t, gid_t>> user;
  std::unique_ptr<Process> app;
  std::unique_ptr<Process> daemon;

  // Hands `top` and everything under it to the machine's user, if it has one of its own.
  void handOver(const std::filesystem::path& top) {
    if (user) chownAll(top);
  }

 private:
  void chownAll(const std::filesystem::path& top) {
    if (::chown(top.c_str(), user->first, user->second) != 0) {
      throw std::runtime_error("cannot hand " + top.string() + " over");
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) {
      if (::lchown(entry.path().c_str(), user->first, user->second) != 0) {
        throw std::runtime_error("cannot hand " + entry.path().string() + " over");
      }
    }
  }
};

}  // namespace tvx::testing
