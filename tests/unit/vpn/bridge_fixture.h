#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_authorization.h"
#include "fakes/fake_bundle.h"
#include "fakes/fake_console.h"
#include "fakes/fake_core_library.h"
#include "fakes/fake_dynamic_loader.h"
#include "fakes/fake_file_system.h"
#include "fakes/fake_helper.h"
#include "fakes/fake_job_bless.h"
#include "fakes/fake_network_extension.h"
#include "fakes/fake_system_log.h"
#include "fakes/fake_xpc_connection_factory.h"
#include "fakes/manual_main_queue.h"
#include "fakes/recording_result.h"
#include "helper/helper_operations.h"
#include "vpn/helper_backend.h"
#include "vpn/vpn_plugin.h"

namespace tvx::testing {

// A VPN bridge on fakes: the helper is a FakeHelper handed out by the connector (or a connect
// failure when `connectFailure` is set); the tunnel manager runs on a fake network extension.
class BridgeFixture : public ::testing::Test {
 protected:
  static constexpr const char* kPlugIns = "/Applications/Tarvenix.app/Contents/PlugIns";

  BridgeFixture() {
    bundle.info["HelperCFBundleShortVersionString"] = "1.0.0";
    bundle.info["HelperCFBundleVersion"] = "100";
  }

  ~BridgeFixture() override { helper->forget(); }

  VPNPorts ports() {
    VPNPorts p;
    p.mainQueue = &queue;
    p.console = &console;
    p.bundle = &bundle;
    p.fileSystem = &files;
    p.dynamicLoader = &loader;
    p.networkExtension = &networkExtension;
    p.systemLog = &systemLog;
    p.coreLibrary = &core;
    p.helper.mainQueue = &queue;
    p.helper.console = &console;
    p.helper.fileSystem = &files;
    p.helper.authorization = &authorization;
    p.helper.jobBless = &jobBless;
    p.helper.xpc = &xpc;
    return p;
  }

  std::shared_ptr<VPNPlugin> make(bool packetTunnel) {
    if (packetTunnel) files.add(std::string(kPlugIns) + "/PacketTunnel.appex");
    plugin = VPNPlugin::make(ports(), [this](std::shared_ptr<HelperOwner> owner) {
      ++connects;
      lastOwner = owner;
      if (connectFailure) return TVXXPC::ConnectResult(*connectFailure);
      return TVXXPC::ConnectResult(std::static_pointer_cast<TVXHelperProtocol>(helper));
    });
    return plugin;
  }

  std::shared_ptr<RecordingResult> call(const std::string& method,
                                        std::optional<Value> arguments = std::nullopt) {
    auto result = std::make_shared<RecordingResult>();
    plugin->handleMethodCall(MethodCall{method, std::move(arguments)}, result->result());
    return result;
  }

  // The core library's path, as the bridge makes it from the bundle.
  std::string dylib() const { return *bundle.frameworks + "/core.dylib"; }

  // The helper mode of the bridge, known from the first connect it asked for; null before.
  std::shared_ptr<HelperBackend> helperBackend() const {
    return std::dynamic_pointer_cast<HelperBackend>(lastOwner.lock());
  }

  // Runs a restore through the fake helper, as the connection's interruption handler would,
  // and gives the operations it sent.
  std::vector<FakeHelper::Call> restore() {
    auto backend = helperBackend();
    EXPECT_NE(backend, nullptr) << "the bridge has not connected yet";
    if (!backend) return {};
    std::size_t from = helper->count();
    backend->restoreHelperState(helper);
    return callsFrom(from);
  }
  std::vector<std::string> restoredOperations() {
    std::vector<std::string> names;
    for (const auto& c : restore()) names.push_back(c.operation);
    return names;
  }
  // Whether the bridge counts the tunnel as on: a restore then switches it on, last.
  bool vpnOn() {
    auto sent = restore();
    return !sent.empty() && sent.back().operation == helper_operations::IosOn::selector;
  }

  std::vector<FakeHelper::Call> callsFrom(std::size_t from) const {
    auto all = helper->calls();
    return std::vector<FakeHelper::Call>(
        all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
  }
  std::vector<std::string> operationsFrom(std::size_t from) const {
    std::vector<std::string> names;
    for (const auto& c : callsFrom(from)) names.push_back(c.operation);
    return names;
  }

  static Value texts(std::initializer_list<std::pair<const char*, const char*>> pairs) {
    ValueMap map;
    for (const auto& [key, value] : pairs) map.set(Value(key), Value(value));
    return Value(std::move(map));
  }

  // Answers the helper call at `index` that has a plain "done" reply.
  void replyDone(std::size_t index) { helper->call(index).done(); }

  static MethodReply absent() { return SuccessReply{}; }

  ManualMainQueue queue;
  FakeConsole console;
  FakeBundle bundle;
  FakeFileSystem files;
  FakeDynamicLoader loader;
  FakeNetworkExtension networkExtension{queue};
  FakeSystemLog systemLog;
  FakeCoreLibrary core;
  FakeAuthorization authorization;
  FakeJobBless jobBless;
  FakeXpcConnectionFactory xpc;
  std::shared_ptr<FakeHelper> helper = std::make_shared<FakeHelper>();
  std::optional<XPCError> connectFailure;
  int connects = 0;
  std::weak_ptr<HelperOwner> lastOwner;
  std::shared_ptr<VPNPlugin> plugin;
};

}  // namespace tvx::testing
