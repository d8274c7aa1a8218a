// The host's own cost per call, in one process, with fakes of the ports: a channel call's bytes go
// into the messenger and the reply's bytes come out, through the channel's dispatch, the VPN
// bridge and the codec. Each figure is measured against its floor in the same run, batch by batch.
// In both timed figures the subject and the floor are each handed copies of the message (and, for
// "on", of the helper's reply) made before the batch is timed, as the engine and the transport
// hand the host bytes they have made; each frees its copies once read, timed on both sides.
//
//   BM_HostGetTunnelVersion  "get_tunnel_version", answered at once from the core library.
//                            Floor: decoding the call and encoding the reply, on the same bytes.
//   BM_HostOnHelperMode      "on" in helper mode through the real helper proxy, with a fake helper
//                            that answers as soon as the send has returned, as a real reply
//                            arrives after it: the pending call, its timer (scheduled, and fired
//                            when its time comes) and the proxy are included. Floor:
//                            decoding the call, encoding the helper's request (from its value,
//                            made beforehand), decoding its reply and encoding the channel's
//                            reply, on the same bytes.
//   BM_PendingHelperCallMemory
//                            bytes held by the host's own structures per "access" call waiting
//                            for the helper (the channel's result with its pending call, the
//                            timer, the proxy's reply handler), counted by this program's
//                            allocator over 10,000 calls. The messenger, the main queue and the
//                            transport keep what they are given in storage reserved beforehand,
//                            so that only what the host allocates is counted; allocations are
//                            counted from the messenger's handler on (the message's own bytes
//                            are the engine's).
//
// Counters: median_ns and floor_ns per call, ratio (median over median) and p10_ratio (fastest
// tenth over fastest tenth), from batches of 200 calls (Google Benchmark's own time column is
// per batch); bytes_per_call (held) and allocations_per_call (made, the short-lived included)
// for the memory figure.
//
//   build/bench/host_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "channel/message_codec.h"
#include "channel/method_channel.h"
#include "channel/method_codec.h"
#include "channel/plugin_registrar.h"
#include "fakes/fake_bundle.h"
#include "fakes/fake_console.h"
#include "fakes/fake_core_library.h"
#include "fakes/fake_dynamic_loader.h"
#include "fakes/fake_file_system.h"
#include "fakes/fake_network_extension.h"
#include "fakes/fake_system_log.h"
#include "helper/helper_operations.h"
#include "helper/helper_proxy.h"
#include "vpn/vpn_plugin.h"

// ---- A counting allocator: the bytes that malloc holds for live blocks, while counting is on ----

namespace {

bool gCounting = false;
bool gCountingAllocations = false;  // only while the host runs: see BM_PendingHelperCallMemory
long long gHeldBytes = 0;
long long gAllocations = 0;

void* allocate(std::size_t size, std::size_t alignment = 0) {
  void* p = alignment > alignof(std::max_align_t)
                ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                : std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  if (gCounting) gHeldBytes += static_cast<long long>(::malloc_usable_size(p));
  if (gCountingAllocations) ++gAllocations;
  return p;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  if (gCounting) gHeldBytes -= static_cast<long long>(::malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
void* operator new(std::size_t size, std::align_val_t a) {
  return allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return allocate(size, static_cast<std::size_t>(a));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept {
  release(p);
}
void operator delete[](void* p) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  release(p);
}

namespace tvx::bench {
namespace {

constexpr const char* kChannel = "com.tarvenix.app/vpn";

// A messenger that hands a message to its channel's handler on the calling thread.
class DirectMessenger : public BinaryMessenger {
 public:
  void send(const std::string&, Bytes, BinaryReply) override {}
  void setMessageHandler(const std::string& channel, BinaryMessageHandler handler) override {
    if (channel == kChannel) handler_ = std::move(handler);
  }
  void deliver(Bytes message, BinaryReply reply) { handler_(std::move(message), std::move(reply)); }

 private:
  BinaryMessageHandler handler_;
};

// A main queue that keeps its tasks in storage reserved beforehand; fire() runs them, as their
// time coming would (they are all time limits here).
class HeldQueue : public MainQueue {
 public:
  explicit HeldQueue(std::size_t capacity) { tasks_.reserve(capacity); }
  void post(Task task) override { tasks_.push_back(std::move(task)); }
  void after(int, Task task) override { tasks_.push_back(std::move(task)); }
  void fire() {
    for (Task& task : tasks_) std::move(task).run();
    tasks_.clear();
  }
  std::size_t size() const { return tasks_.size(); }

 private:
  std::vector<Task> tasks_;
};

// Copies of one message, made before each batch is timed: the engine makes a call's bytes, and
// the transport a reply's, and hands them over, so their making is not the host's cost, and their
// freeing, once read, is part of any receiver's: the subject's and the floor's alike.
class MessageCopies {
 public:
  explicit MessageCopies(Bytes message) : message_(std::move(message)) {}
  void make(int count) {
    copies_.assign(static_cast<std::size_t>(count), message_);
    next_ = 0;
  }
  Bytes take() { return std::move(copies_[next_++]); }  // make() made enough

 private:
  Bytes message_;
  std::vector<Bytes> copies_;
  std::size_t next_ = 0;
};

// The transport under the real helper proxy: answers every message at once with `reply` (the
// encoded list of the reply's values), or, when `hold` is set, keeps each reply handler in
// storage reserved beforehand until answerHeld(). Either way the request's bytes are dropped,
// as a transport drops them once written.
class FakeRemote : public XpcRemoteObject {
 public:
  explicit FakeRemote(Bytes reply) : reply_(std::move(reply)) {}
  bool conformsTo(std::string_view) const override { return true; }
  void send(std::vector<std::uint8_t> body, XpcReplyHandler reply) override {
    lastRequest = std::move(body);
    if (!reply) return;
    if (hold) {
      held.push_back(std::move(reply));
    } else {
      std::move(reply).run(reply_);
    }
  }

  // Answers every held message with `reply`: one of `replies` when set, else a copy made here.
  void answerHeld() {
    for (XpcReplyHandler& reply : held) {
      std::move(reply).run(replies != nullptr ? replies->take() : Bytes(reply_));
    }
    held.clear();
  }

  bool hold = false;
  std::vector<XpcReplyHandler> held;
  MessageCopies* replies = nullptr;
  Bytes lastRequest;

 private:
  Bytes reply_;
};

// A VPN bridge on fakes, registered on a direct messenger; in helper mode its helper is the real
// proxy over a FakeRemote that answers a message without values at once.
struct HostRig {
  explicit HostRig(bool packetTunnel, std::size_t queueCapacity = 1024) : queue(queueCapacity) {
    if (packetTunnel) files.add(*bundle.plugIns + "/PacketTunnel.appex");
    VPNPorts ports;
    ports.mainQueue = &queue;
    ports.console = &console;
    ports.bundle = &bundle;
    ports.fileSystem = &files;
    ports.dynamicLoader = &loader;
    ports.networkExtension = &networkExtension;
    ports.systemLog = &systemLog;
    ports.coreLibrary = &core;
    ports.helper.mainQueue = &queue;
    ports.helper.console = &console;
    ports.helper.fileSystem = &files;
    bridge = VPNPlugin::make(ports, [this](std::shared_ptr<HelperOwner>) {
      return TVXXPC::ConnectResult(std::static_pointer_cast<TVXHelperProtocol>(proxy));
    });
    MessengerRegistrar registrar(messenger);
    registrar.addMethodCallDelegate(bridge, MethodChannel(kChannel, messenger));
  }

  // One call's bytes in, the reply's bytes out (empty when the call is still waiting). Not
  // inlined, here and below, so that a profile can single out the subject
  // (valgrind --tool=callgrind --toggle-collect='*HostRig::call*').
  [[gnu::noinline]] Bytes call(Bytes message) {
    Bytes out;
    messenger.deliver(std::move(message), [&out](Bytes reply) { out = std::move(reply); });
    return out;
  }

  // One call's bytes in; the helper answers what it was sent once the call has returned; the
  // reply's bytes out.
  [[gnu::noinline]] Bytes callAnsweredAfter(Bytes message) {
    Bytes out;
    messenger.deliver(std::move(message), [&out](Bytes reply) { out = std::move(reply); });
    remote->answerHeld();
    return out;
  }

  HeldQueue queue;
  testing::FakeConsole console;
  testing::FakeBundle bundle;
  testing::FakeFileSystem files;
  testing::FakeDynamicLoader loader;
  testing::FakeNetworkExtension networkExtension{queue};
  testing::FakeSystemLog systemLog;
  testing::FakeCoreLibrary core;
  std::shared_ptr<FakeRemote> remote =
      std::make_shared<FakeRemote>(MessageCodec::encode(Value(ValueList{})));
  std::shared_ptr<HelperProxy> proxy =
      std::make_shared<HelperProxy>(remote, [](const XpcError&) {});
  DirectMessenger messenger;
  std::shared_ptr<VPNPlugin> bridge;
};

Bytes callBytes(const std::string& method, std::optional<Value> arguments) {
  return MethodCodec::encodeCall({method, std::move(arguments)});
}

Value texts(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  ValueMap map;
  for (const auto& [key, value] : pairs) map.set(Value(key), Value(value));
  return Value(std::move(map));
}

// Runs `subject` and `floor` `kBatch` times each, alternately batch by batch, and reports the
// per-call medians and their ratios. Each takes its messages from its own copies of `message`,
// made before each batch, as are the copies in `alsoBeforeEachBatch` (a transport's replies).
template <typename Subject, typename Floor>
void againstFloor(benchmark::State& state, const Bytes& message, Subject subject, Floor floor,
                  std::vector<MessageCopies*> alsoBeforeEachBatch = {}) {
  constexpr int kBatch = 200;
  MessageCopies subjectMessages(message);
  MessageCopies floorMessages(message);
  alsoBeforeEachBatch.push_back(&subjectMessages);
  alsoBeforeEachBatch.push_back(&floorMessages);
  auto makeCopies = [&](int count) {
    for (MessageCopies* copies : alsoBeforeEachBatch) copies->make(count);
  };
  Samples subjectSamples;
  Samples floorSamples;
  makeCopies(20);
  for (int i = 0; i < 20; ++i) {  // warm up both
    subject(subjectMessages.take());
    floor(floorMessages.take());
  }
  for (auto _ : state) {
    makeCopies(kBatch);
    auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i) subject(subjectMessages.take());
    double seconds = secondsSince(start);
    start = Clock::now();
    for (int i = 0; i < kBatch; ++i) floor(floorMessages.take());
    floorSamples.add(secondsSince(start) / kBatch);
    subjectSamples.add(seconds / kBatch);
    state.SetIterationTime(seconds);  // the batch: Google Benchmark's own figures are per batch
  }
  reportAgainstFloor(state, subjectSamples, floorSamples, "ns", 1e9);
}

void BM_HostGetTunnelVersion(benchmark::State& state) {
  HostRig rig(/*packetTunnel=*/true);
  const Bytes call = callBytes("get_tunnel_version", std::nullopt);
  const Bytes reply = rig.call(call);
  if (MethodCodec::decodeReply(reply).value() !=
      MethodReply{SuccessReply{Value(rig.core.versionText)}}) {
    state.SkipWithError("get_tunnel_version did not answer the core library's version");
    return;
  }
  againstFloor(
      state, call,
      [&](Bytes message) {
        Bytes out = rig.call(std::move(message));
        benchmark::DoNotOptimize(out);
      },
      [&](Bytes message) {
        auto decoded = MethodCodec::decodeCall(message);
        benchmark::DoNotOptimize(decoded);
        Bytes out = MethodCodec::encodeSuccess(Value(rig.core.versionText));
        benchmark::DoNotOptimize(out);
      });
}
BENCHMARK(BM_HostGetTunnelVersion)->UseManualTime()->Unit(benchmark::kNanosecond);

void BM_HostOnHelperMode(benchmark::State& state) {
  HostRig rig(/*packetTunnel=*/false);
  // The settings a typical "on" follows.
  rig.call(callBytes("init", texts({{"app", "tarvenix"},
                                    {"device_name", "Studio"},
                                    {"device_brand", "Acme"},
                                    {"device_model", "Notebook-3"},
                                    {"device_os_version", "14.1"}})));
  rig.call(callBytes("set_token", texts({{"app", "tarvenix"},
                                         {"uid", "3f1c9a7e-51b2-4c0e-9d7a-2b6f0e4c8a11"},
                                         {"token", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0"},
                                         {"device", "mac"},
                                         {"version", "1.0.0"}})));
  rig.call(callBytes("set_hive",
                     texts({{"ip", "203.0.113.7"}, {"port", "443"}, {"hive", "hive-eu-west-3"}})));
  rig.call(callBytes("set_force_routing", texts({{"state", "1"}})));
  rig.queue.fire();

  rig.remote->hold = true;
  const Bytes call =
      callBytes("on", texts({{"tlsMode", "2"}, {"dnsMode", "doh"}, {"useProxy", "1"}}));
  const Bytes reply = rig.callAnsweredAfter(call);
  const Bytes request = rig.remote->lastRequest;
  if (rig.queue.size() != 1) {
    state.SkipWithError("\"on\" did not start its time limit");
    return;
  }
  rig.queue.fire();
  auto sent = MessageCodec::decode(request);
  const ValueList* values = sent ? sent.value().getIf<ValueList>() : nullptr;
  if (reply != MethodCodec::encodeSuccess(std::nullopt) || values == nullptr || values->empty() ||
      (*values)[0] != Value(std::string(helper_operations::IosOn::selector))) {
    state.SkipWithError("\"on\" did not reach the helper or was not answered");
    return;
  }
  const Value requestValue = sent.value();
  // The helper's reply: the fake transport hands the proxy copies made before each batch, and
  // the floor decodes its own.
  const Bytes helperReply = MessageCodec::encode(Value(ValueList{}));
  MessageCopies transportReplies(helperReply);
  MessageCopies floorReplies(helperReply);
  rig.remote->replies = &transportReplies;
  int calls = 0;
  againstFloor(
      state, call,
      [&](Bytes message) {
        Bytes out = rig.callAnsweredAfter(std::move(message));
        benchmark::DoNotOptimize(out);
        // Each call's time limit comes, and finds the call answered.
        if (++calls % 64 == 0) rig.queue.fire();
      },
      [&](Bytes message) {
        auto decoded = MethodCodec::decodeCall(message);
        benchmark::DoNotOptimize(decoded);
        Bytes out = MessageCodec::encode(requestValue);
        benchmark::DoNotOptimize(out);
        Bytes reply = floorReplies.take();
        auto answer = MessageCodec::decode(reply);
        benchmark::DoNotOptimize(answer);
        Bytes channelReply = MethodCodec::encodeSuccess(std::nullopt);
        benchmark::DoNotOptimize(channelReply);
      },
      {&transportReplies, &floorReplies});
  rig.queue.fire();
  rig.remote->replies = nullptr;
}
BENCHMARK(BM_HostOnHelperMode)->UseManualTime()->Unit(benchmark::kNanosecond);

// Iterations(1): a memory figure, not a time.
void BM_PendingHelperCallMemory(benchmark::State& state) {
  constexpr int kPending = 10000;
  for (auto _ : state) {
    HostRig rig(/*packetTunnel=*/false, /*queueCapacity=*/kPending + 16);
    rig.remote->hold = true;
    rig.remote->held.reserve(kPending + 16);
    std::vector<Bytes> replies;
    replies.reserve(kPending + 16);
    const Bytes call = callBytes("access", std::nullopt);
    // The first "access" connects and starts the update check: not counted.
    rig.call(call);

    gHeldBytes = 0;
    gAllocations = 0;
    gCounting = true;
    for (int i = 0; i < kPending; ++i) {
      // The message's bytes are made while the bytes are counted, so that the host's freeing
      // them cancels out; their allocation is the engine's, not the host's.
      Bytes message(call);
      gCountingAllocations = true;
      rig.messenger.deliver(std::move(message),
                            [&replies](Bytes reply) { replies.push_back(std::move(reply)); });
      gCountingAllocations = false;
    }
    gCounting = false;

    if (!replies.empty() || rig.remote->held.size() != kPending + 2) {
      state.SkipWithError("the calls did not all wait for the helper");
      return;
    }
    state.counters["bytes_per_call"] = static_cast<double>(gHeldBytes) / kPending;
    state.counters["allocations_per_call"] = static_cast<double>(gAllocations) / kPending;
  }
}
BENCHMARK(BM_PendingHelperCallMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tvx::bench

BENCHMARK_MAIN();
