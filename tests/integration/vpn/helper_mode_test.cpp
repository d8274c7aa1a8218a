// The VPN bridge in helper mode against the real helper daemon, a process of its own serving its
// Unix socket on the simulated machine, reached through the bridge's own connect.

#include <gtest/gtest.h>
#include <signal.h>

#include "bridge_machine.h"

namespace tvx {
namespace {

using nlohmann::json;
using testing::BridgeMachine;
using testing::eventually;
using testing::journalEntry;
using testing::RecordingResult;
using testing::TempDir;

const std::string kToken = "tok-SECRET-4711";
const std::string kUid = "uid-SECRET-0815";

struct Call {
  std::string method;
  std::optional<Value> arguments;
};

// What the UI layer gives before it switches the tunnel on, then "on".
std::vector<Call> settingsAndOn() {
  using B = BridgeMachine;
  return {
      {"init", B::texts({{"app", "desktop"},
                         {"device_name", "Studio"},
                         {"device_brand", "Acme"},
                         {"device_model", "Notebook-3"},
                         {"device_os_version", "14.1"}})},
      {"set_token", B::texts({{"app", "tarvenix"},
                              {"uid", kUid},
                              {"token", kToken},
                              {"device", "mac"},
                              {"version", "1.0.0"}})},
      // The four optional hive values are left out: the helper gets their defaults.
      {"set_hive", B::texts({{"ip", "203.0.113.7"}, {"port", "443"}, {"hive", "hive-eu"}})},
      {"set_force_routing", B::texts({{"state", "1"}})},
      {"set_rules", B::texts({{"rules", "10.0.0.0/8"}})},
      // "useProxy" is any non-empty text for true, whatever it spells.
      {"on", B::texts({{"tlsMode", "2"}, {"dnsMode", "doh"}, {"useProxy", "false"}})},
  };
}

// The journal entries of settingsAndOn(), which are also those of a complete restore: the
// settings, then the tunnel switched on last when `on`.
std::vector<json> settingsEntries(const std::string& core, bool on) {
  std::vector<json> entries = {
      journalEntry(helper_operations::TunnelInit::selector,
                   json::array({core, "desktop", "Studio", "Acme", "Notebook-3", "14.1"})),
      journalEntry(helper_operations::SetToken::selector,
                   json::array({core, "tarvenix", "<redacted>", "<redacted>", "mac", "1.0.0"})),
      journalEntry(helper_operations::SetHive::selector,
                   json::array({core, "203.0.113.7", "443", "hive-eu", "tls", "6400", "0", "off"})),
      journalEntry(helper_operations::SetForce::selector, json::array({core, "1"})),
      journalEntry(helper_operations::SetRule::selector, json::array({core, "10.0.0.0/8"})),
  };
  if (on)
    entries.push_back(
        journalEntry(helper_operations::IosOn::selector, json::array({core, "2", "doh", true})));
  return entries;
}

std::vector<json> tail(const std::vector<json>& entries, std::size_t from) {
  return std::vector<json>(
      entries.begin() + static_cast<std::ptrdiff_t>(std::min(from, entries.size())), entries.end());
}

// Gives every call and waits for every answer.
std::vector<std::shared_ptr<RecordingResult>> give(BridgeMachine& m,
                                                   const std::vector<Call>& calls) {
  std::vector<std::shared_ptr<RecordingResult>> results;
  for (const Call& c : calls) results.push_back(m.call(c.method, c.arguments));
  EXPECT_TRUE(testing::answered(results)) << m.machine.log();
  return results;
}

void expectNoSecretsIn(const BridgeMachine& m) {
  for (const std::string& file : {m.machine.journal(), m.machine.log()}) {
    EXPECT_EQ(file.find("SECRET"), std::string::npos) << file;
  }
  for (const std::string& line : m.machine.console.lines()) {
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
  }
}

TEST(HelperModeTest, SettingsAndOnReachTheDaemonAndAreEachAnsweredAbsentOnce) {
  BridgeMachine m;
  VPNPlugin& bridge = m.makeBridge();
  ASSERT_FALSE(bridge.hasPacketTunnel());
  ASSERT_FALSE(std::filesystem::exists(m.machine.systemRoot.installedHelper()));

  const std::vector<Call> calls = settingsAndOn();
  auto results = give(m, calls);
  EXPECT_TRUE(std::filesystem::exists(m.machine.systemRoot.installedHelper()))
      << "the first call installed the missing helper";

  // Each operation reached the daemon once, in the order given, with its arguments.
  const std::vector<json> entries = settingsEntries(m.machine.corePath(), true);
  EXPECT_EQ(m.journal(), entries);
  // "init" set up the core library in the host and in the daemon.
  ASSERT_EQ(m.core.inits.size(), 1u);
  EXPECT_EQ(m.core.inits[0],
            (std::array<std::string, 5>{"desktop", "Studio", "Acme", "Notebook-3", "14.1"}));
  EXPECT_EQ(TempDir::read(m.machine.corePath() + ".init"), "desktop|Studio|Acme|Notebook-3|14.1\n");

  // Past the time limits each call still has its one answer.
  m.queue->advance(VPNPlugin::kLimitSeconds);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(results[i]->replies(), std::vector<MethodReply>{SuccessReply{}}) << calls[i].method;
  }
  EXPECT_TRUE(m.machine.console.lines().empty());

  // The reply to "on" recorded the tunnel as on: a restore switches it on again, last.
  auto helper = m.helper();
  ASSERT_NE(helper, nullptr);
  helper->restoreHelperState(helper->remote());
  ASSERT_TRUE(m.journalReaches(2 * entries.size())) << m.machine.log();
  EXPECT_EQ(tail(m.journal(), entries.size()), entries);
  expectNoSecretsIn(m);
}

TEST(HelperModeTest, KilledDaemonGetsEveryStoredSettingBackFromTheInterruptionHandler) {
  struct Case {
    const char* name;
    std::vector<Call> calls;
    bool restoresOn;
  };
  std::vector<Call> switchedOff = settingsAndOn();
  switchedOff.push_back({"off", std::nullopt});
  const Case cases[] = {
      {"tunnel on", settingsAndOn(), true},
      {"tunnel switched off again", switchedOff, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeMachine m;
    m.machine.install();
    m.makeBridge();
    give(m, c.calls);
    std::optional<pid_t> killed = m.machine.daemonPid();
    ASSERT_TRUE(killed.has_value());
    const std::size_t before = m.journal().size();

    ASSERT_EQ(::kill(*killed, SIGKILL), 0);
    // The interruption handler's access:completion: relaunches the daemon; its reply brings the
    // restore, the tunnel switched on last and only while the bridge counts it as on.
    std::vector<json> expected = {
        journalEntry(helper_operations::Access::selector, json::array({m.machine.corePath()}))};
    for (json& entry : settingsEntries(m.machine.corePath(), c.restoresOn)) {
      expected.push_back(std::move(entry));
    }
    ASSERT_TRUE(m.journalReaches(before + expected.size())) << m.machine.log();
    // One more call through the bridge's cached proxy comes right after: nothing was sent twice.
    auto later = m.call("set_force_routing", BridgeMachine::texts({{"state", "0"}}));
    ASSERT_TRUE(testing::answered({later}));
    expected.push_back(journalEntry(helper_operations::SetForce::selector,
                                    json::array({m.machine.corePath(), "0"})));
    EXPECT_EQ(tail(m.journal(), before), expected);

    std::optional<pid_t> relaunched = m.machine.daemonPid();
    ASSERT_TRUE(relaunched.has_value());
    EXPECT_NE(*relaunched, *killed);
    EXPECT_TRUE(m.machine.console.lines().empty());
    expectNoSecretsIn(m);
  }
}

TEST(HelperModeTest, OlderHelperIsReplacedOnTheFirstAccessAndTheNewOneGetsTheRestore) {
  BridgeMachine m;
  m.machine.putInBundle(TVX_OLD_DAEMON_PATH);
  m.machine.install();
  m.machine.putInBundle(TVX_DAEMON_PATH);
  m.makeBridge();

  // The older helper is launched by the first call and runs the tunnel.
  give(m, settingsAndOn());
  std::optional<pid_t> old = m.machine.daemonPid();
  ASSERT_TRUE(old.has_value());
  EXPECT_NE(m.machine.log().find("serving version 0.9.5 build 95"), std::string::npos)
      << m.machine.log();

  auto access = m.call("access");
  // The update check finds build 95 older than the bundle's 100: the helper is installed anew,
  // the old daemon is told to exit, and the bridge drops its proxy until the reconnect.
  ASSERT_TRUE(eventually([&] { return m.queue->scheduled(TVXXPC::kReconnectDelaySeconds) == 1; }));
  auto helper = m.helper();
  ASSERT_NE(helper, nullptr);
  EXPECT_EQ(helper->remote(), nullptr);
  EXPECT_EQ(TempDir::read(m.machine.systemRoot.installedHelper()), TempDir::read(TVX_DAEMON_PATH));
  ASSERT_TRUE(eventually([&] { return !m.machine.lockHeld(); })) << "the old daemon has exited\n"
                                                                 << m.machine.log();

  const std::string core = m.machine.corePath();
  std::vector<json> oldDaemon = settingsEntries(core, true);
  oldDaemon.push_back(
      journalEntry(helper_operations::GetVersionWithCompletion::selector, json::array()));
  oldDaemon.push_back(journalEntry(helper_operations::Access::selector, json::array({core})));
  oldDaemon.push_back(journalEntry(helper_operations::ExitHelper::selector, json::array()));
  ASSERT_EQ(m.journal(), oldDaemon);

  // Two seconds later, not before, the bridge connects to the new helper, asks for access and
  // restores everything, the tunnel included.
  m.queue->advance(TVXXPC::kReconnectDelaySeconds - 1);
  EXPECT_EQ(helper->remote(), nullptr);
  m.queue->advance(1);
  std::vector<json> newDaemon = {
      journalEntry(helper_operations::Access::selector, json::array({core}))};
  for (json& entry : settingsEntries(core, true)) newDaemon.push_back(std::move(entry));
  ASSERT_TRUE(m.journalReaches(oldDaemon.size() + newDaemon.size())) << m.machine.log();
  EXPECT_EQ(tail(m.journal(), oldDaemon.size()), newDaemon);
  EXPECT_NE(helper->remote(), nullptr);
  std::optional<pid_t> renewed = m.machine.daemonPid();
  ASSERT_TRUE(renewed.has_value());
  EXPECT_NE(*renewed, *old);
  const std::string log = m.machine.log();
  EXPECT_NE(log.find("serving version 1.0.0 build 100", log.find("exit requested")),
            std::string::npos)
      << log;

  // "access" is answered once, absent: by the old daemon's reply or by its time limit when the
  // old connection went away first.
  m.queue->advance(VPNPlugin::kLimitSeconds);
  EXPECT_EQ(access->replies(), std::vector<MethodReply>{SuccessReply{}});
  // The check ran once: a later "access" only asks for access.
  auto again = m.call("access");
  ASSERT_TRUE(testing::answered({again}));
  EXPECT_EQ(again->replies(), std::vector<MethodReply>{SuccessReply{}});
  std::vector<json> journal = m.journal();
  EXPECT_EQ(journal.size(), oldDaemon.size() + newDaemon.size() + 1);
  EXPECT_EQ(journal.back(), journalEntry(helper_operations::Access::selector, json::array({core})));
  EXPECT_TRUE(m.machine.console.lines().empty());
  expectNoSecretsIn(m);
}

}  // namespace
}  // namespace tvx
