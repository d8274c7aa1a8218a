// The VPN bridge in packet-tunnel mode on the simulated network extension: the saved
// configurations in their file, sessions on the extension's own thread, the provider stand-in
// with its journal, status changes delivered through the main queue that the test thread runs.

#include <gtest/gtest.h>

#include "bridge_machine.h"

namespace tvx {
namespace {

using nlohmann::json;
using testing::BridgeMachine;
using testing::eventually;
using testing::RecordingResult;
using testing::TempDir;

const std::string kToken = "tok-SECRET-4711";
const std::string kUid = "uid-SECRET-0815";

class PacketTunnelTest : public ::testing::Test {
 protected:
  PacketTunnelTest() { m.addPacketTunnel(); }

  // Runs the main queue until `condition` holds; false when it does not within the bound.
  bool runUntil(const std::function<bool()>& condition) {
    return eventually([&] {
      m.queue->runUntilIdle();
      return condition();
    });
  }

  // Calls `method` and runs the main queue until it is answered; keeps the result.
  std::shared_ptr<RecordingResult> answer(const std::string& method,
                                          std::optional<Value> arguments = std::nullopt) {
    auto result = m.call(method, std::move(arguments));
    EXPECT_TRUE(runUntil([&] { return result->count() > 0; })) << method;
    results_.emplace_back(method, result);
    return result;
  }

  // Asks "get_status" until it answers `connected`.
  bool statusBecomes(bool connected) {
    const std::vector<MethodReply> expected{SuccessReply{Value(connected)}};
    return runUntil([&] { return answer("get_status")->replies() == expected; });
  }

  std::vector<json> providerJournal() const {
    std::vector<json> events;
    std::istringstream lines(TempDir::read(m.machine.systemRoot.packetTunnelJournal()));
    for (std::string line; std::getline(lines, line);) events.push_back(json::parse(line));
    return events;
  }

  BridgeMachine m;
  std::vector<std::pair<std::string, std::shared_ptr<RecordingResult>>> results_;
};

TEST_F(PacketTunnelTest, AccessOnStatusOffDriveTheTunnelThroughTheExtension) {
  VPNPlugin& bridge = m.makeBridge();
  ASSERT_TRUE(bridge.hasPacketTunnel());

  // "access" creates the application's configuration in the system's file.
  EXPECT_FALSE(std::filesystem::exists(m.machine.systemRoot.vpnConfigurations()));
  answer("access");
  json saved = json::parse(TempDir::read(m.machine.systemRoot.vpnConfigurations()));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["owner"], BridgeMachine::kOwner);
  EXPECT_EQ(saved[0]["enabled"], true);
  EXPECT_EQ(saved[0]["protocol"]["serverAddress"], "Tarvenix");
  ASSERT_TRUE(statusBecomes(false));

  answer("init", BridgeMachine::texts({{"app", "desktop"},
                                       {"device_name", "Studio"},
                                       {"device_brand", "Acme"},
                                       {"device_model", "Notebook-3"},
                                       {"device_os_version", "14.1"}}));
  answer("set_token", BridgeMachine::texts({{"app", "tarvenix"},
                                            {"uid", kUid},
                                            {"token", kToken},
                                            {"device", "mac"},
                                            {"version", "1.0.0"}}));
  answer("set_hive",
         BridgeMachine::texts({{"ip", "203.0.113.7"}, {"port", "443"}, {"hive", "hive-eu"}}));
  answer("set_force_routing", BridgeMachine::texts({{"state", "1"}}));
  answer("set_rules", BridgeMachine::texts({{"rules", "10.0.0.0/8"}}));
  EXPECT_FALSE(std::filesystem::exists(m.machine.systemRoot.packetTunnelJournal()))
      << "settings alone start nothing";

  answer("on", BridgeMachine::texts({{"tlsMode", "2"}}));
  ASSERT_TRUE(statusBecomes(true));
  auto events = providerJournal();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "start");
  // The 19 start options with the manager's defaults, and the tunnel mode since the tunnel was
  // down when it started.
  EXPECT_EQ(events[0]["options"], json::parse(R"({
      "app": "tarvenix", "ip": "203.0.113.7", "port": "443", "hive": "hive-eu",
      "dnsProtocol": "tls", "uploadSpeedLimit": "6400", "downloadSpeedLimit": "0",
      "ipv6Enable": "off", "uid": "<redacted>", "token": "<redacted>", "device": "mac",
      "version": "1.0.0", "force": "1", "rules": "10.0.0.0/8", "deviceApp": "desktop",
      "deviceName": "Studio", "deviceBrand": "Acme", "deviceModel": "Notebook-3",
      "deviceOsVersion": "14.1", "tlsMode": "2"})"));

  answer("off");
  ASSERT_TRUE(statusBecomes(false));
  events = providerJournal();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["event"], "stop");

  // Every call was answered once: absent, or the status it asked for; the limits change nothing.
  m.queue->advance(VPNPlugin::kLimitSeconds);
  for (const auto& [method, result] : results_) {
    ASSERT_EQ(result->count(), 1u) << method;
    if (method != "get_status") {
      EXPECT_EQ(result->replies(), std::vector<MethodReply>{SuccessReply{}}) << method;
    }
  }
  // Nothing went to the helper.
  EXPECT_FALSE(std::filesystem::exists(m.machine.systemRoot.installedHelper()));
  EXPECT_EQ(m.helper(), nullptr) << "no connection to the helper was made";
  // No file of the machine holds a secret.
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(m.machine.systemRoot.root())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(TempDir::read(entry.path()).find("SECRET"), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace tvx
