// The app as a process (a copy of build/Tarvenix.app on a temporary system root), driven over
// its socket the way the UI layer drives it. Each figure is measured against its floor in the
// same run:
//
//   BM_UiGetTunnelVersion  "get_tunnel_version", answered inside the app (packet-tunnel mode),
//                          against one bare Unix-socket round trip of the same sizes.
//   BM_UiInitHelperMode    "init" in helper mode (app, then the helper daemon), against two bare
//                          round trips: one with the app's frame sizes, one with the daemon's.
//   BM_StartUp             exec of Tarvenix --system-root R until its socket accepts, against
//                          exec of bare_listener until its socket accepts.
//   BM_PendingCallMemory   the app's VmRSS at rest and with 10,000 "access" calls waiting for a
//                          helper daemon stopped with SIGSTOP; bytes per pending call.
//
//   build/bench/app_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>
#include <signal.h>

#include <fstream>
#include <memory>
#include <optional>

#include "bench_support.h"
#include "channel/method_codec.h"
#include "helper/helper_operations.h"
#include "support/app_connection.h"

namespace tvx::bench {
namespace {

constexpr const char* kChannel = "com.tarvenix.app/vpn";

// The bundle under test: build/Tarvenix.app, or the one TVX_BENCH_BUNDLE names (to measure an
// older build against the same floor).
std::filesystem::path bundleUnderTest() {
  const char* chosen = std::getenv("TVX_BENCH_BUNDLE");
  return chosen != nullptr && *chosen != 0 ? std::filesystem::path(chosen)
                                           : std::filesystem::path(TVX_BUNDLE_PATH);
}

std::optional<pid_t> pidInFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  long pid = 0;
  if (in >> pid && pid > 0) return static_cast<pid_t>(pid);
  return std::nullopt;
}

// A copy of the bundle on a system root of its own, the app running on it, and a connection to
// its socket. The helper daemon the app launches is killed with it.
class AppRig {
 public:
  enum class Mode { helper, packetTunnel };

  explicit AppRig(Mode mode) {
    std::filesystem::copy(bundleUnderTest(), bundle(), std::filesystem::copy_options::recursive);
    if (mode == Mode::packetTunnel) {
      std::filesystem::create_directories(bundle() / "Contents/PlugIns/PacketTunnel.appex");
    }
    std::vector<std::string> args;
    // TVX_BENCH_WRAPPER: a program that runs the app, e.g. /usr/bin/heaptrack to profile it.
    if (const char* wrapper = std::getenv("TVX_BENCH_WRAPPER"); wrapper != nullptr && *wrapper) {
      args.emplace_back(wrapper);
    }
    args.insert(args.end(), {(bundle() / "Contents/MacOS/Tarvenix").string(), "--system-root",
                             root().string()});
    app_ = std::make_unique<testing::Process>(args, folder_.path(), "app");
    if (!waitAccepting(socket())) throw std::runtime_error("the app never served its socket");
    connection_ = std::make_unique<testing::Connection>(socket());
    if (!connection_->ok()) throw std::runtime_error("cannot connect to the app");
  }
  ~AppRig() {
    connection_.reset();
    app_.reset();
    if (auto pid = daemonPid()) {
      ::kill(*pid, SIGCONT);
      ::kill(*pid, SIGKILL);
    }
  }

  std::filesystem::path bundle() const { return folder_.path() / "Tarvenix.app"; }
  std::filesystem::path root() const { return folder_.path() / "root"; }
  std::filesystem::path socket() const { return root() / "var/run/com.tarvenix.mac.socket"; }
  std::string corePath() const { return (bundle() / "Contents/Frameworks/core.dylib").string(); }
  std::optional<pid_t> appPid() const {
    return pidInFile(root() / "var/run/com.tarvenix.mac.lock");
  }
  std::optional<pid_t> daemonPid() const {
    return pidInFile(root() / "var/run/com.tarvenix.mac.helper.socket.lock");
  }

  testing::Connection& connection() { return *connection_; }

 private:
  TempFolder folder_;
  std::unique_ptr<testing::Process> app_;
  std::unique_ptr<testing::Connection> connection_;
};

// ["call", id, channel, message] as the UI layer sends it.
Value callFrame(std::int64_t id, const std::string& method, std::optional<Value> arguments) {
  return Value(ValueList{Value("call"), Value::integer(id), Value(std::string(kChannel)),
                         Value(MethodCodec::encodeCall({method, std::move(arguments)}))});
}

// Sends one call and reads until its reply; the reply frame's size, or 0 when it failed.
std::size_t callAndMeasure(testing::Connection& connection, std::int64_t id,
                           const std::string& method, std::optional<Value> arguments) {
  if (!connection.send(Frame::of(callFrame(id, method, std::move(arguments))))) return 0;
  for (;;) {
    auto frame = connection.read();
    if (!frame) return 0;
    const auto* list = frame->getIf<ValueList>();
    if (list != nullptr && list->size() == 3 && (*list)[0] == Value("reply") &&
        (*list)[1] == Value::integer(id)) {
      return Frame::of(*frame).size();
    }
  }
}

Value initArguments() {
  return Value(ValueMap{{Value("app"), Value("tarvenix")},
                        {Value("device_name"), Value("laptop")},
                        {Value("device_brand"), Value("acme")},
                        {Value("device_model"), Value("book")},
                        {Value("device_os_version"), Value("14.0")}});
}

// A call answered on the app's main queue without leaving the app.
void BM_UiGetTunnelVersion(benchmark::State& state) {
  AppRig rig(AppRig::Mode::packetTunnel);
  std::int64_t id = 1;
  std::size_t request = Frame::of(callFrame(id, "get_tunnel_version", std::nullopt)).size();
  std::size_t reply = callAndMeasure(rig.connection(), id++, "get_tunnel_version", std::nullopt);
  if (reply == 0) {
    state.SkipWithError("get_tunnel_version failed");
    return;
  }
  EchoPeer floor(request, reply);
  for (int i = 0; i < 200; ++i) {
    callAndMeasure(rig.connection(), id++, "get_tunnel_version", std::nullopt);
    floor.roundTrip();
  }
  Samples subject;
  Samples bare;
  for (auto _ : state) {
    auto start = Clock::now();
    if (callAndMeasure(rig.connection(), id++, "get_tunnel_version", std::nullopt) == 0) {
      state.SkipWithError("get_tunnel_version failed");
      return;
    }
    double seconds = secondsSince(start);
    start = Clock::now();
    floor.roundTrip();
    bare.add(secondsSince(start));
    subject.add(seconds);
    state.SetIterationTime(seconds);
  }
  reportAgainstFloor(state, subject, bare);
}
BENCHMARK(BM_UiGetTunnelVersion)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A call the app passes on to the helper daemon and answers from its reply.
void BM_UiInitHelperMode(benchmark::State& state) {
  AppRig rig(AppRig::Mode::helper);
  std::int64_t id = 1;
  std::size_t request = Frame::of(callFrame(id, "init", initArguments())).size();
  // The first call installs the helper and launches its daemon.
  std::size_t reply = callAndMeasure(rig.connection(), id++, "init", initArguments());
  if (reply == 0) {
    state.SkipWithError("init failed");
    return;
  }
  std::size_t daemonRequest =
      Frame::of(Value(ValueList{Value::integer(2),
                                Value(std::string(helper_operations::TunnelInit::selector)),
                                Value(rig.corePath()), Value("tarvenix"), Value("laptop"),
                                Value("acme"), Value("book"), Value("14.0")}))
          .size();
  std::size_t daemonReply = Frame::of(Value(ValueList{Value::integer(2)})).size();
  EchoPeer appFloor(request, reply);
  EchoPeer daemonFloor(daemonRequest, daemonReply);
  for (int i = 0; i < 200; ++i) {
    callAndMeasure(rig.connection(), id++, "init", initArguments());
    appFloor.roundTrip();
    daemonFloor.roundTrip();
  }
  Samples subject;
  Samples bare;
  for (auto _ : state) {
    auto start = Clock::now();
    if (callAndMeasure(rig.connection(), id++, "init", initArguments()) == 0) {
      state.SkipWithError("init failed");
      return;
    }
    double seconds = secondsSince(start);
    start = Clock::now();
    appFloor.roundTrip();
    daemonFloor.roundTrip();
    bare.add(secondsSince(start));
    subject.add(seconds);
    state.SetIterationTime(seconds);
  }
  reportAgainstFloor(state, subject, bare);
}
BENCHMARK(BM_UiInitHelperMode)->UseManualTime()->Unit(benchmark::kMicrosecond);

// From exec until the socket accepts, polling every 100 microseconds.
double startUpSeconds(const std::vector<std::string>& args, const std::filesystem::path& logs,
                      const std::filesystem::path& socket) {
  auto start = Clock::now();
  testing::Process process(args, logs, "startup");
  if (!waitAccepting(socket, std::chrono::microseconds(100))) {
    throw std::runtime_error("no socket from " + args[0]);
  }
  return secondsSince(start);
}

void BM_StartUp(benchmark::State& state) {
  TempFolder folder;
  std::filesystem::copy(bundleUnderTest(), folder.path() / "Tarvenix.app",
                        std::filesystem::copy_options::recursive);
  std::string app = (folder.path() / "Tarvenix.app/Contents/MacOS/Tarvenix").string();
  Samples subject;
  Samples bare;
  int run = 0;
  for (auto _ : state) {
    std::filesystem::path root = folder.path() / ("root" + std::to_string(run++));
    double seconds = startUpSeconds({app, "--system-root", root.string()}, folder.path(),
                                    root / "var/run/com.tarvenix.mac.socket");
    std::filesystem::path listener = folder.path() / "bare.socket";
    bare.add(startUpSeconds({TVX_BARE_LISTENER, listener.string()}, folder.path(), listener));
    subject.add(seconds);
    state.SetIterationTime(seconds);
  }
  reportAgainstFloor(state, subject, bare, "ms", 1e3);
}
BENCHMARK(BM_StartUp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

// Resident memory: at rest, then with kPending "access" calls waiting for their time limit
// because the helper daemon is stopped. Iterations(1): a memory figure, not a time.
void BM_PendingCallMemory(benchmark::State& state) {
  constexpr int kPending = 10000;
  for (auto _ : state) {
    AppRig rig(AppRig::Mode::helper);
    std::int64_t id = 1;
    // Installs the helper, launches its daemon and runs the update check once.
    if (callAndMeasure(rig.connection(), id++, "access", std::nullopt) == 0) {
      state.SkipWithError("access failed");
      return;
    }
    auto app = rig.appPid();
    auto daemon = rig.daemonPid();
    if (!app || !daemon) {
      state.SkipWithError("no pid for the app or the daemon");
      return;
    }
    // Let the update check's 5-second timer and anything else of the first call settle.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    std::uint64_t rest = residentBytes(*app);
    ::kill(*daemon, SIGSTOP);
    auto start = Clock::now();
    for (int i = 0; i < kPending; ++i) {
      if (!rig.connection().send(Frame::of(callFrame(id++, "access", std::nullopt)))) {
        state.SkipWithError("the app closed the connection");
        return;
      }
    }
    // Calls run one at a time in order on the main queue: once this one is answered, every
    // "access" before it is waiting for the daemon.
    if (callAndMeasure(rig.connection(), id++, "get_tunnel_version", std::nullopt) == 0) {
      state.SkipWithError("get_tunnel_version failed");
      return;
    }
    std::uint64_t pending = residentBytes(*app);
    double elapsed = secondsSince(start);
    ::kill(*daemon, SIGCONT);
    if (elapsed >= 5.0) {
      state.SkipWithError("the calls took longer than their time limit to send");
      return;
    }
    state.counters["rest_MiB"] = static_cast<double>(rest) / (1024 * 1024);
    state.counters["pending_MiB"] = static_cast<double>(pending) / (1024 * 1024);
    state.counters["bytes_per_call"] =
        (static_cast<double>(pending) - static_cast<double>(rest)) / kPending;
    state.counters["floor_rest_MiB"] = [&] {
      TempFolder bare;
      std::filesystem::path socket = bare.path() / "bare.socket";
      testing::Process listener({TVX_BARE_LISTENER, socket.string()}, bare.path(), "bare");
      waitAccepting(socket);
      std::uint64_t bytes = 0;
      // The listener is this process's child; its pid is not exposed, so find it by its socket.
      for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream cmdline(entry.path() / "cmdline");
        std::string text((std::istreambuf_iterator<char>(cmdline)), {});
        if (text.find(socket.string()) != std::string::npos) {
          bytes = residentBytes(static_cast<pid_t>(std::stol(name)));
        }
      }
      return static_cast<double>(bytes) / (1024 * 1024);
    }();
  }
}
BENCHMARK(BM_PendingCallMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tvx::bench

BENCHMARK_MAIN();
