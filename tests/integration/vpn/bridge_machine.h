#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_core_library.h"
#include "fakes/fake_dynamic_loader.h"
#include "fakes/fake_system_log.h"
#include "fakes/recording_result.h"
#include "fakes/value_printer.h"
#include "helper/helper_operations.h"
#include "helper_system.h"
#include "network_extension/sim_network_extension.h"
#include "platform/process_info.h"
#include "support/eventually.h"
#include "update/in_app_update.h"
#include "vpn/vpn_plugin.h"

namespace tvx {

// Readable replies in failure messages.
inline void PrintTo(const MethodReply& reply, std::ostream* out) {
  if (const auto* success = std::get_if<SuccessReply>(&reply)) {
    *out << "success(";
    if (success->value) PrintTo(*success->value, out);
    *out << ")";
  } else if (const auto* error = std::get_if<ChannelError>(&reply)) {
    *out << "error(" << error->code << ", " << error->message.value_or("<none>") << ", ";
    if (error->details) PrintTo(*error->details, out);
    *out << ")";
  } else {
    *out << "not implemented";
  }
}

}  // namespace tvx

namespace tvx::testing {

using namespace std::chrono_literals;
using nlohmann::json;

// A main queue whose time moves only when the test says, remembering how far ahead each task was
// scheduled. Any thread may schedule.
class DelayRecordingQueue : public ManualMainQueue {
 public:
  void after(int seconds, Task task) override {
    {
      std::lock_guard lock(delaysMutex_);
      delays_.push_back(seconds);
    }
    ManualMainQueue::after(seconds, std::move(task));
  }
  // How many tasks were ever scheduled `seconds` ahead.
  std::size_t scheduled(int seconds) const {
    std::lock_guard lock(delaysMutex_);
    return static_cast<std::size_t>(std::count(delays_.begin(), delays_.end(), seconds));
  }

 private:
  mutable std::mutex delaysMutex_;
  std::vector<int> delays_;
};

class ThisProcess : public ProcessInfo {
 public:
  std::int32_t processIdentifier() const override { return static_cast<std::int32_t>(::getpid()); }
};

// One line of the helper daemon's journal, as the daemon writes it.
inline json journalEntry(std::string_view operation, json arguments) {
  json entry;
  entry["operation"] = std::string(operation);
  entry["arguments"] = std::move(arguments);
  return entry;
}

// A VPN bridge made from its real ports on a simulated machine (HelperSystem: the system root, a
// bundle carrying the helper daemon and the test core library, the simulated authorization,
// blessing and Xpc), with the simulated network extension and a manual main queue that the test
// thread runs: the test thread is the main thread. The host's own core library is a fake; the
// daemon loads the real test core library from the bundle.
class BridgeMachine {
 public:
  static constexpr const char* kOwner = "com.tarvenix.mac";

  BridgeMachine() {
    machine.bundle.plugIns = (machine.bundlePath() / "Contents/PlugIns").string();
    std::filesystem::create_directories(*machine.bundle.plugIns);
  }

  // Lets go of the helper the way a re-install does, so that nothing outlives the machine: the
  // daemon is told to exit and the bridge drops its proxy, which ends the connection whose
  // interruption handler holds the bridge. The reconnect that this schedules never runs: the
  // queue goes away with it.
  ~BridgeMachine() {
    if (auto backend = helper()) {
      bool connected = backend->remote() != nullptr;
      backend->setHasUpdate(true);
      if (connected) eventually([this] { return !machine.lockHeld(); });
    }
    plugin.reset();
    update.reset();
    // The extension's thread posts status changes to the queue: it stops first.
    networkExtension.reset();
    queue.reset();
  }

  // Puts PacketTunnel.appex into the bundle, which makes the next bridge use the packet tunnel.
  void addPacketTunnel() {
    std::filesystem::create_directories(std::filesystem::path(*machine.bundle.plugIns) /
                                        "PacketTunnel.appex");
  }

  HelperPlatform helperPlatform() {
    return {&*queue,        &machine.console, &machine.fileSystem, &machine.authorization,
            &machine.bless, &machine.xpc};
  }

  VPNPorts ports() {
    VPNPorts p;
    p.mainQueue = &*queue;
    p.console = &machine.console;
    p.bundle = &machine.bundle;
    p.fileSystem = &machine.fileSystem;
    p.dynamicLoader = &loader;
    p.networkExtension = &*networkExtension;
    p.systemLog = &systemLog;
    p.coreLibrary = &core;
    p.helper = helperPlatform();
    return p;
  }

  // The bridge as the application makes it: its helper connects as xpcService's connect does,
  // through the machine's own TVXXPC, which also keeps the connection's owner for helper().
  VPNPlugin& makeBridge() {
    plugin = VPNPlugin::make(ports(), [this](std::shared_ptr<HelperOwner> owner) {
      owner_ = owner;
      return TVXXPC(machine.bundle, helperPlatform()).connect(std::move(owner));
    });
    return *plugin;
  }

  // The helper mode of the bridge, once it has connected; null before, and in packet-tunnel
  // mode.
  std::shared_ptr<HelperBackend> helper() const {
    return std::dynamic_pointer_cast<HelperBackend>(owner_.lock());
  }

  InAppUpdate& makeUpdate() {
    update.emplace(TVXXPC(machine.bundle, helperPlatform()), *queue, process);
    return *update;
  }

  // Calls `method` on the bridge from the main thread.
  std::shared_ptr<RecordingResult> call(const std::string& method,
                                        std::optional<Value> arguments = std::nullopt) {
    auto result = std::make_shared<RecordingResult>();
    plugin->handleMethodCall(MethodCall{method, std::move(arguments)}, result->result());
    return result;
  }

  static Value texts(std::initializer_list<std::pair<const char*, std::string>> pairs) {
    ValueMap map;
    for (const auto& [key, value] : pairs) map.set(Value(key), Value(value));
    return Value(std::move(map));
  }

  // The daemon's journal, one parsed entry per line, without the time each entry carries.
  std::vector<json> journal() const {
    std::vector<json> entries;
    std::istringstream lines(machine.journal());
    for (std::string line; std::getline(lines, line);) {
      json entry = json::parse(line);
      if (entry.contains("time") && entry["time"].is_string()) entry.erase("time");
      entries.push_back(std::move(entry));
    }
    return entries;
  }

  // Waits until the journal holds at least `count` entries.
  bool journalReaches(std::size_t count) {
    return eventually([&] { return journal().size() >= count; });
  }

  HelperSystem machine;
  std::optional<DelayRecordingQueue> queue{std::in_place};
  FakeDynamicLoader loader;
  ThisProcess process;
  FakeCoreLibrary core;
  FakeSystemLog systemLog;
  std::optional<sim::SimNetworkExtension> networkExtension{
      std::in_place, machine.systemRoot, *queue, kOwner,
      sim::SimNetworkExtension::Timing{20ms, 20ms}};
  std::shared_ptr<VPNPlugin> plugin;
  std::optional<InAppUpdate> update;

 private:
  std::weak_ptr<HelperOwner> owner_;
};

// Waits until every result has an answer.
inline bool answered(const std::vector<std::shared_ptr<RecordingResult>>& results) {
  return eventually([&] {
    for (const auto& result : results) {
      if (result->count() == 0) return false;
    }
    return true;
  });
}

}  // namespace tvx::testing
