// A helper round trip as the host makes it: getVersionWithCompletion: through the helper proxy
// and the simulated Xpc connection to the real helper daemon, a process of its own on its socket
// in a temporary system root. Its floor, measured in the same run and interleaved with it call by
// call: a bare Unix-socket ping-pong with another process, with the frames' sizes.
//
//   build/bench/helper_bench
//
// Time: from the call until the calling thread has seen its completion run. Counters, medians
// over the iterations: median_us (that time), floor_us (one bare round trip), ratio (their
// ratio); reply_median_us and reply_ratio: the same up to the moment the completion starts on the
// connection's queue, where replies run.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <memory>

#include "bench_support.h"
#include "helper/helper_operations.h"
#include "helper/helper_proxy.h"
#include "helper/tvx_helper_protocol.h"
#include "helper/tvx_xpc.h"
#include "runtime/system_root.h"
#include "support/app_connection.h"
#include "xpc/sim_xpc_connection_factory.h"

extern char** environ;

namespace tvx::bench {
namespace {

// The daemon on its socket in a temporary system root, and a proxy of it made the way the host
// makes one (TVXXPC::connect without the installation).
class HelperRig {
 public:
  HelperRig() {
    root_.createFolders();
    std::string program = TVX_DAEMON_PATH;
    std::string socket = root_.helperSocket().string();
    std::vector<char*> argv{program.data(), const_cast<char*>("--socket"), socket.data(), nullptr};
    if (::posix_spawn(&daemon_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start the helper daemon");
    }
    if (!waitAccepting(root_.helperSocket())) throw std::runtime_error("the daemon never served");
    auto connection = factory_.connectToMachService(std::string(TVXXPC::kMachServiceName),
                                                    XpcConnectionFactory::kPrivileged);
    connection->setRemoteObjectInterface(std::string(TVXHelperProtocol::kName));
    connection->resume();
    XpcErrorHandler onError = [failed = failed_](const XpcError&) { failed->store(true); };
    proxy_ = std::make_shared<HelperProxy>(connection->remoteObjectProxy(onError), onError);
  }
  ~HelperRig() {
    proxy_.reset();
    ::kill(daemon_, SIGKILL);
    ::waitpid(daemon_, nullptr, 0);
  }

  // One getVersionWithCompletion: from this thread; returns once its completion has run (on the
  // connection's queue), with the moment it ran. None when the call failed instead.
  std::optional<Clock::time_point> getVersion() {
    struct Done {
      std::atomic<int> flag{0};
      Clock::time_point at;
    };
    auto done = std::make_shared<Done>();
    proxy_->getVersionWithCompletion(
        [done](std::optional<std::string>, std::optional<std::string>) {
          done->at = Clock::now();
          done->flag.store(1, std::memory_order_release);
          done->flag.notify_one();
        });
    while (done->flag.load(std::memory_order_acquire) == 0) {
      if (failed_->load()) return std::nullopt;
      done->flag.wait(0, std::memory_order_acquire);
    }
    return done->at;
  }

 private:
  TempFolder folder_;
  sim::SystemRoot root_{folder_.path() / "root"};
  sim::SimXpcConnectionFactory factory_{root_};
  pid_t daemon_ = -1;
  std::shared_ptr<std::atomic<bool>> failed_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<TVXHelperProtocol> proxy_;
};

// The sizes of the getVersionWithCompletion: frames on the helper's socket.
std::size_t requestFrameSize() {
  return Frame::of(Value(ValueList{
                       Value::integer(1),
                       Value(std::string(helper_operations::GetVersionWithCompletion::selector))}))
      .size();
}
std::size_t replyFrameSize() {
  return Frame::of(Value(ValueList{Value::integer(1), Value(std::string("1.0.0")),
                                   Value(std::string("100"))}))
      .size();
}

void BM_HelperGetVersion(benchmark::State& state) {
  HelperRig rig;
  EchoPeer floor(requestFrameSize(), replyFrameSize());
  for (int i = 0; i < 200; ++i) {  // warm up: connect, fault in, settle the scheduler
    if (!rig.getVersion()) {
      state.SkipWithError("the helper call failed");
      return;
    }
    floor.roundTrip();
  }
  Samples subject;
  Samples atReply;
  Samples bare;
  for (auto _ : state) {
    auto start = Clock::now();
    auto replied = rig.getVersion();
    if (!replied) {
      state.SkipWithError("the helper call failed");
      return;
    }
    double seconds = secondsSince(start);
    atReply.add(std::chrono::duration<double>(*replied - start).count());
    start = Clock::now();
    floor.roundTrip();
    bare.add(secondsSince(start));
    subject.add(seconds);
    state.SetIterationTime(seconds);
  }
  reportAgainstFloor(state, subject, bare);
  Samples floorAgain = bare;
  reportAgainstFloor(state, atReply, floorAgain, "us", 1e6, "reply_");
}
BENCHMARK(BM_HelperGetVersion)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tvx::bench

BENCHMARK_MAIN();
