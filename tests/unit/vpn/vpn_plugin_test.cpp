/*
 * Drives the VPN bridge through its method channel on fakes and checks what a call answers, what
 * it sends on, and what it leaves stored. make(false) builds helper mode and make(true)
 * packet-tunnel mode; one of them, or a plugin set by hand, has to come before call(). Helper
 * replies are given by hand through the recorded calls, and time passes when a test advances the
 * queue, so limits and reconnects fall on exact seconds. Stored settings are mostly read back by a
 * restore through the fake helper. That restore adds to the helper's record, so positions in the
 * record must be taken with it in mind.
 */
#include "vpn/vpn_plugin.h"

#include <gmock/gmock.h>

#include <thread>

#include "bridge_fixture.h"
#include "fakes/fake_semaphore.h"

namespace tvx::testing {
namespace {

using ::testing::ElementsAre;
namespace Ops = helper_operations;

class VPNPluginTest : public BridgeFixture {
 protected:
  // Adding this path to the fake file system makes the bridge take the helper as installed.
  // Without it, a stop at termination signals without trying to connect.
  static constexpr const char* kInstalledHelper =
      "/Library/PrivilegedHelperTools/com.tarvenix.mac.helper";

  // Arguments that carry every required setting of every method, so that no call stops at the
  // check of its required settings.
  static Value everyRequiredSetting() {
    // Optional settings such as tlsMode and dnsProtocol are left out, so those take their
    // defaults. Keys that a method does not use do it no harm, which lets one map serve them all.
    return texts({{"ip", "i"},
                  {"port", "p"},
                  {"hive", "h"},
                  {"app", "a"},
                  {"uid", "u"},
                  {"token", "t"},
                  {"device", "d"},
                  {"version", "v"},
                  {"state", "s"},
                  {"rules", "r"}});
  }
};

// ---- State ----

TEST_F(VPNPluginTest, FreshInstanceHasTheInitialValues) {
  make(false);
  EXPECT_EQ(connects, 0) << "construction opens no connection";
  // The helper is counted apart from the connects because a restore in a test reaches the fake
  // helper without any connect.
  EXPECT_EQ(helper->count(), 0u);
  // `hasUpdate` absent: the first "access" checks for an update.
  call("access");
  EXPECT_THAT(helper->operations(),
              ElementsAre(Ops::GetVersionWithCompletion::selector, Ops::Access::selector));
  EXPECT_NE(helperBackend()->remote(), nullptr) << "cached by the first connect";
  // Every setting absent and the tunnel off: a restore sends only what it always sends.
  auto restored = restore();
  ASSERT_EQ(restored.size(), 2u);
  EXPECT_EQ(restored[0].operation, Ops::TunnelInit::selector);
  // Absent device fields go out as empty texts and are not dropped, so the operation still has its
  // six texts: the library path and five fields.
  EXPECT_THAT(restored[0].texts, ElementsAre(dylib(), "", "", "", "", ""));
  EXPECT_EQ(restored[1].operation, Ops::SetForce::selector);
  EXPECT_THAT(restored[1].texts, ElementsAre(dylib(), "on"));
}

// The mode depends on whether PacketTunnel.appex exists under the plug-ins path. An absent bundle
// path counts as empty text, so the names are then looked up as "/core.dylib" and
// "/PacketTunnel.appex".
TEST_F(VPNPluginTest, ModeAndLibraryPathComeFromTheBundle) {
  struct Case {
    const char* name;
    std::optional<std::string> frameworks;
    std::optional<std::string> plugIns;
    std::vector<std::string> items;
    bool packetTunnel;
    std::string dylib;
  };
  const std::string app = "/Applications/Tarvenix.app/Contents";
  const Case cases[] = {
      {"helper mode",
       app + "/Frameworks",
       app + "/PlugIns",
       {},
       false,
       app + "/Frameworks/core.dylib"},
      {"packet tunnel mode",
       app + "/Frameworks",
       app + "/PlugIns",
       {app + "/PlugIns/PacketTunnel.appex"},
       true,
       app + "/Frameworks/core.dylib"},
      {"no frameworks path", std::nullopt, app + "/PlugIns", {}, false, "/core.dylib"},
      {"no plug-ins path looks at the root",
       app + "/Frameworks",
       std::nullopt,
       {"/PacketTunnel.appex"},
       true,
       app + "/Frameworks/core.dylib"},
  };
  for (const auto& c : cases) {
    // Each case gets its own file system and bundle, so an app extension from one case cannot
    // switch the mode of the next. The ports hold plain pointers to both, so they are declared
    // before the bridge and outlive this handle to it.
    FakeFileSystem fs;
    for (const auto& item : c.items) fs.add(item);
    FakeBundle b;
    b.frameworks = c.frameworks;
    b.plugIns = c.plugIns;
    VPNPorts p = ports();
    p.bundle = &b;
    p.fileSystem = &fs;
    // The fixture's make() would build its own ports on the shared bundle, so the connector is
    // repeated here. It does not set lastOwner, so helperBackend() and restore() are of no use in
    // this test.
    auto bridge = VPNPlugin::make(p, [this](std::shared_ptr<HelperOwner>) {
      ++connects;
      return TVXXPC::ConnectResult(std::static_pointer_cast<TVXHelperProtocol>(helper));
    });
    EXPECT_EQ(bridge->hasPacketTunnel(), c.packetTunnel) << c.name;
    // "off" goes to the helper in helper mode, with the library's path first.
    int connectsBefore = connects;
    bridge->handleMethodCall({"off", std::nullopt}, RecordingResult().result());
    // Each bridge is new and has no proxy cached, so "off" costs exactly one connect in helper
    // mode and none in packet-tunnel mode.
    EXPECT_EQ(connects, connectsBefore + (c.packetTunnel ? 0 : 1)) << c.name;
    if (!c.packetTunnel) {
      ASSERT_GT(helper->count(), 0u);
      EXPECT_EQ(helper->call(helper->count() - 1).texts, std::vector<std::string>{c.dylib})
          << c.name;
    }
  }
}

TEST_F(VPNPluginTest, AssigningHasUpdate) {
  make(false);
  call("access");  // caches the proxy; the update check it starts stays unanswered
  auto backend = helperBackend();
  ASSERT_NE(backend, nullptr);
  ASSERT_NE(backend->remote(), nullptr);
  // The count is taken after "access" has sent its version check and its access, so index `before`
  // is the first call that an assignment causes.
  std::size_t before = helper->count();

  backend->setHasUpdate(false);
  backend->setHasUpdate(std::nullopt);
  EXPECT_EQ(helper->count(), before) << "false and absent only store";
  EXPECT_NE(backend->remote(), nullptr);

  // With a proxy cached, true does three things: it tells the old helper to exit, drops the proxy,
  // and schedules a reconnect 2 s later.
  backend->setHasUpdate(true);
  ASSERT_EQ(helper->count(), before + 1);
  EXPECT_EQ(helper->call(before).operation, Ops::ExitHelper::selector);
  EXPECT_EQ(backend->remote(), nullptr) << "cleared at once";

  int connectsBefore = connects;
  // The two steps stop at 2 s, well before the 5 s limits of the unanswered "access" and its
  // check, so the connect seen below comes from the reconnect and not from a time limit.
  queue.advance(1);
  EXPECT_EQ(connects, connectsBefore) << "nothing at 1 s";
  queue.advance(1);
  EXPECT_EQ(connects, connectsBefore + 1) << "reconnectAfterUpdate at 2 s";
  EXPECT_EQ(helper->call(helper->count() - 1).operation, Ops::Access::selector);

  // `hasUpdate` is true now: a later "access" does not check again.
  std::size_t from = helper->count();
  call("access");
  EXPECT_THAT(operationsFrom(from), ElementsAre(Ops::Access::selector));
}

TEST_F(VPNPluginTest, AssigningTrueWithNoProxyCachedOnlyStores) {
  make(false);
  connectFailure = XPCError::helperConnection("Unknown error");
  call("access");  // the connect fails: no proxy cached, and no check started
  auto backend = helperBackend();
  ASSERT_NE(backend, nullptr);
  backend->setHasUpdate(true);
  EXPECT_EQ(helper->count(), 0u) << "no helper to tell to exit";
  // The refused "access" leaves no timer either, so an empty queue shows that both the call and
  // the assignment scheduled nothing.
  EXPECT_EQ(queue.pending(), 0u) << "no reconnect scheduled";
  connectFailure.reset();
  call("access");
  EXPECT_THAT(helper->operations(), ElementsAre(Ops::Access::selector))
      << "true was stored: no check";
}

// ---- Dispatch ----

TEST_F(VPNPluginTest, UnknownNamesGetNotImplementedAndChangeNothing) {
  // Helper mode must come first: make(true) adds the app extension to the shared fake file system
  // and nothing removes it, so a later make(false) would still find it and choose packet-tunnel
  // mode.
  for (bool packetTunnel : {false, true}) {
    SCOPED_TRACE(packetTunnel ? "packet tunnel" : "helper");
    make(packetTunnel);
    // Names must match exactly. The list has wrong case ("Access", "ON"), a missing letter
    // ("set_rule"), a trailing space ("print ") and the empty name.
    for (const char* name : {"Access", "set_rule", "start", "stop", "ON", "", "print "}) {
      auto result = call(name, texts({{"rules", "x"}, {"message", "m"}}));
      ASSERT_EQ(result->count(), 1u) << name;
      EXPECT_EQ(*result->reply(), MethodReply{NotImplementedReply{}}) << name;
    }
    // The arguments carry a message as well as rules, so if "print " were taken for "print", the
    // console would hold the line "m".
    EXPECT_TRUE(console.lines().empty());
    EXPECT_EQ(connects, 0);
    EXPECT_EQ(networkExtension.loads, 0);
    EXPECT_EQ(queue.pending(), 0u);
    if (!packetTunnel) {
      // No rules were stored: a restore sends none.
      call("off");
      EXPECT_THAT(restoredOperations(),
                  ElementsAre(Ops::TunnelInit::selector, Ops::SetForce::selector));
      // Runs out the time limit of the unanswered "off", so that the next round can expect an
      // empty queue. The connect count is set back for the same reason, since "off" connected
      // once.
      queue.advance(5);
      connects = 0;
    }
  }
}

// The same name gets a value in packet-tunnel mode. Here it is refused without reaching for the
// helper.
TEST_F(VPNPluginTest, GetStatusInHelperModeIsNotImplemented) {
  make(false);
  auto result = call("get_status");
  EXPECT_EQ(*result->reply(), MethodReply{NotImplementedReply{}});
  EXPECT_EQ(connects, 0);
}

TEST_F(VPNPluginTest, PrintWritesTheMessageOrAnEmptyLine) {
  make(false);
  struct Case {
    std::optional<Value> arguments;
    std::string line;
  };
  // A missing map, a null message and a list in place of a map each still write one line, an empty
  // one. The list shows that its items are not read as key and value pairs.
  const Case cases[] = {
      {texts({{"message", "hello there"}}), "hello there"},
      {std::nullopt, ""},
      {Value(ValueMap{{Value("message"), Value()}}), ""},
      {Value(ValueList{Value("message"), Value("x")}), ""},
  };
  for (const auto& c : cases) call("print", c.arguments);
  std::vector<std::string> expected;
  for (const auto& c : cases) expected.push_back(c.line);
  EXPECT_EQ(console.lines(), expected);
}

TEST_F(VPNPluginTest, UseProxyIsTrueForAnyNonEmptyText) {
  make(false);
  struct Case {
    std::optional<Value> arguments;
    bool useProxy;
  };
  // The text is tested for being non-empty and its meaning is not read, so "false" and "0" turn
  // the proxy on. The boolean true is not text, so it counts as absent and gives false.
  const Case cases[] = {
      {texts({{"useProxy", "false"}}), true},
      {texts({{"useProxy", "0"}}), true},
      {texts({{"useProxy", "yes"}}), true},
      {texts({{"useProxy", ""}}), false},
      {texts({{"tlsMode", "1"}}), false},
      {Value(ValueMap{{Value("useProxy"), Value(true)}}), false},
  };
  for (const auto& c : cases) {
    call("on", c.arguments);
    auto last = helper->call(helper->count() - 1);
    ASSERT_EQ(last.operation, Ops::IosOn::selector);
    EXPECT_EQ(last.useProxy, c.useProxy);
  }
}

TEST_F(VPNPluginTest, EveryFieldOfTheRowIsAssignedOnEveryCall) {
  make(false);
  call("set_hive", texts({{"ip", "1.1.1.1"},
                          {"port", "1"},
                          {"hive", "h"},
                          {"dnsProtocol", "udp"},
                          {"uploadSpeedLimit", "1"},
                          {"downloadSpeedLimit", "2"},
                          {"ipv6Enable", "on"}}));
  // Only the required keys are given the second time. If the bridge merged calls, "udp", "1", "2"
  // and "on" from the first would show up again below.
  call("set_hive", texts({{"ip", "2.2.2.2"}, {"port", "443"}, {"hive", "eu"}}));
  // The helper gets the defaults for the four absent values.
  auto last = helper->call(helper->count() - 1);
  EXPECT_EQ(last.operation, Ops::SetHive::selector);
  EXPECT_THAT(last.texts, ElementsAre(dylib(), "2.2.2.2", "443", "eu", "tls", "6400", "0", "off"));
  // And the stored fields are the second call's: a restore sends the same.
  auto restored = restore();
  // The three are the tunnel init, the hive and the force setting, so the hive is at index 1.
  ASSERT_EQ(restored.size(), 3u);
  EXPECT_EQ(restored[1].operation, Ops::SetHive::selector);
  EXPECT_EQ(restored[1].texts, last.texts);
}

TEST_F(VPNPluginTest, AMapWithOneUnfitEntryIsDiscardedWhole) {
  make(false);
  call("set_hive", texts({{"ip", "9.9.9.9"}, {"port", "1"}, {"hive", "old"}}));
  std::size_t before = helper->count();
  int connectsBefore = connects;
  // The port is the number 443 and not the text "443". That one entry makes the whole map count as
  // absent, so ip and hive are lost too, although both are proper texts.
  ValueMap args{
      {Value("ip"), Value("1.2.3.4")}, {Value("port"), Value(443)}, {Value("hive"), Value("eu")}};
  auto result = call("set_hive", Value(args));
  EXPECT_EQ(*result->reply(), absent()) << "answered at once";
  EXPECT_EQ(helper->count(), before) << "nothing sent";
  EXPECT_EQ(connects, connectsBefore);
  // ip, port and hive are absent now, the earlier ones gone: a restore skips the hive.
  EXPECT_THAT(restoredOperations(),
              ElementsAre(Ops::TunnelInit::selector, Ops::SetForce::selector));
}

TEST_F(VPNPluginTest, InitWithListArgumentsClearsTheDeviceFieldsAndStillRuns) {
  make(false);
  call("init", texts({{"app", "a"}, {"device_name", "n"}}));
  call("init", Value(ValueList{Value("a")}));
  // "init" goes to the core library in the app as well as to the helper, so both are checked for
  // the same cleared fields.
  ASSERT_EQ(core.inits.size(), 2u);
  EXPECT_EQ(core.inits[0][0], "a");
  // "init" has no required keys, so unfit arguments do not stop it. They overwrite the earlier "a"
  // and "n" with absent values, sent as empty texts.
  EXPECT_EQ(core.inits[1], (std::array<std::string, 5>{"", "", "", "", ""}));
  auto last = helper->call(helper->count() - 1);
  EXPECT_EQ(last.operation, Ops::TunnelInit::selector);
  EXPECT_THAT(last.texts, ElementsAre(dylib(), "", "", "", "", ""));
}

// ---- Helper mode: connection operations ----

TEST_F(VPNPluginTest, FirstAccessChecksForUpdateBeforeAccessLaterOnesOnlyAccess) {
  make(false);
  call("access");
  EXPECT_THAT(helper->operations(),
              ElementsAre(Ops::GetVersionWithCompletion::selector, Ops::Access::selector));
  call("access");
  EXPECT_THAT(helper->operations(), ElementsAre(Ops::GetVersionWithCompletion::selector,
                                                Ops::Access::selector, Ops::Access::selector))
      << "false while the check runs: no second check";
  // Call 0 is the version check. The reply matches the 1.0.0 and 100 that the fixture's bundle
  // gives for its helper, so the outcome is false and later accesses go on without a check.
  helper->call(0).version(std::string("1.0.0"), std::string("100"));  // current: false
  queue.advance(5);  // the check's time limit changes nothing after its answer
  call("access");
  EXPECT_THAT(helper->operations(),
              ElementsAre(Ops::GetVersionWithCompletion::selector, Ops::Access::selector,
                          Ops::Access::selector, Ops::Access::selector));
  EXPECT_EQ(connects, 1) << "the proxy is cached";
}

// An "access" checks when hasUpdate is absent. It is false while a check runs, and a check that
// reaches its 5 s limit puts it back to absent, so the second "access" sends a version check of
// its own.
TEST_F(VPNPluginTest, AccessCheckWithoutAnswerLetsTheNextAccessCheckAgain) {
  make(false);
  call("access");
  queue.advance(5);  // no answer: the check's outcome is absent
  call("access");
  EXPECT_THAT(helper->operations(),
              ElementsAre(Ops::GetVersionWithCompletion::selector, Ops::Access::selector,
                          Ops::GetVersionWithCompletion::selector, Ops::Access::selector));
}

TEST_F(VPNPluginTest, AccessAnswers) {
  make(false);
  struct Case {
    const char* name;
    bool ok;
    std::optional<std::string> code;
    std::optional<std::string> lookupName;
    std::optional<std::string> loaderError;
    MethodReply expected;
  };
  // A failed reply takes its message from the loader's pending error if there is one, and
  // otherwise from the lookup name. In the last case the code "EDL" stays, while the name "x" does
  // not appear in the answer.
  const Case cases[] = {
      {"ok", true, std::nullopt, std::nullopt, std::nullopt, SuccessReply{}},
      {"failed lookup", false, "ENOSYM", "TunnelInit", std::nullopt,
       ChannelError{"ENOSYM", "Failed to lookup 'TunnelInit'", std::nullopt}},
      {"absent texts", false, std::nullopt, std::nullopt, std::nullopt,
       ChannelError{"", "Failed to lookup ''", std::nullopt}},
      {"loader error pending", false, "EDL", "x", "dlopen: core.dylib: no such file",
       ChannelError{"EDL", "dlopen: core.dylib: no such file", std::nullopt}},
  };
  // Each round finds its own call at the end of the helper's record, because the first "access"
  // also sends a version check and shifts the positions.
  for (const auto& c : cases) {
    if (c.loaderError) loader.setPending(*c.loaderError);
    auto result = call("access");
    auto last = helper->call(helper->count() - 1);
    ASSERT_EQ(last.operation, Ops::Access::selector) << c.name;
    EXPECT_EQ(last.texts, std::vector<std::string>{dylib()}) << c.name;
    last.access(c.ok, c.code, c.lookupName);
    ASSERT_EQ(result->count(), 1u) << c.name;
    EXPECT_EQ(*result->reply(), c.expected) << c.name;
  }
}

TEST_F(VPNPluginTest, UnreachableHelperAnswersConnectionErrorWithNoTimer) {
  make(false);
  connectFailure = XPCError::helperInstallation(
      "Unable to get a valid loading authorization reference to load Helper daemon");
  const ChannelError expected{
      "xpc_connection_error",
      "Helper installation error. Unable to get a valid loading authorization reference to load "
      "Helper daemon",
      std::nullopt};
  // These are the eight methods that need the helper. With their required settings given, none
  // stops early, so each one gets as far as the failing connect.
  for (const char* method :
       {"access", "init", "on", "off", "set_hive", "set_token", "set_force_routing", "set_rules"}) {
    auto result = call(method, everyRequiredSetting());
    ASSERT_EQ(result->count(), 1u) << method;
    EXPECT_EQ(*result->reply(), MethodReply{expected}) << method;
  }
  // The app's output carries the same text, once per refused call.
  EXPECT_EQ(console.lines(), std::vector<std::string>(8, expected.message.value_or("")));
  EXPECT_EQ(queue.pending(), 0u) << "no timer was started";
  EXPECT_EQ(helper->count(), 0u);
  ASSERT_NE(helperBackend(), nullptr);
  EXPECT_EQ(helperBackend()->remote(), nullptr);
  // The fields stay written: a restore sends the rules.
  auto restored = restore();
  ASSERT_FALSE(restored.empty());
  // A restore sends the tunnel switch after the rules, so rules in last place also show that the
  // tunnel is off.
  EXPECT_EQ(restored.back().operation, Ops::SetRule::selector);
  EXPECT_THAT(restored.back().texts, ElementsAre(dylib(), "r"));
}

TEST_F(VPNPluginTest, OffWithUnreachableHelperStillMarksTheVpnOff) {
  make(false);
  call("on");
  helper->call(0).done();
  ASSERT_TRUE(vpnOn());
  // A re-install drops the proxy; until the reconnect the helper cannot be reached.
  helperBackend()->setHasUpdate(true);
  connectFailure = XPCError::helperConnection("Unknown error");
  // The reconnect waits on the queue, which is not advanced here, so "off" has to connect by
  // itself and meets the failure.
  auto result = call("off");
  EXPECT_EQ(std::get<ChannelError>(*result->reply()).code, "xpc_connection_error");
  // vpnOn() hands the fake helper straight to the restore, so it can read the bridge's state even
  // while no proxy is cached.
  EXPECT_FALSE(vpnOn());

  // And with the helper reachable, "off" clears vpnOn before the helper answers.
  connectFailure.reset();
  call("on");
  helper->call(helper->count() - 1).done();
  ASSERT_TRUE(vpnOn());
  call("off");
  EXPECT_FALSE(vpnOn());
}

TEST_F(VPNPluginTest, OnRecordsTheVpnOnlyForAReplyWithinTheLimit) {
  make(false);
  call("on", texts({{"tlsMode", "2"}, {"dnsMode", "doh"}}));
  EXPECT_THAT(helper->call(0).texts, ElementsAre(dylib(), "2", "doh"));
  helper->call(0).done();
  EXPECT_TRUE(vpnOn());

  call("off");
  auto late = call("on");
  // The call is kept before time moves on, so the late reply goes to this very "on". The "off"
  // before it cleared the mark left by the first "on", so a tunnel counted as on below could come
  // only from that late reply.
  auto lateOn = helper->call(helper->count() - 1);
  queue.advance(5);
  EXPECT_EQ(*late->reply(), absent());
  lateOn.done();
  EXPECT_FALSE(vpnOn()) << "a reply after the limit changes nothing";
  EXPECT_EQ(late->count(), 1u);

  call("on");
  EXPECT_THAT(helper->call(helper->count() - 1).texts, ElementsAre(dylib(), "0", ""))
      << "defaults for absent tlsMode and dnsMode";
}

// A reply to "on" records the tunnel only if no "off" was dispatched since. The caller of "on"
// still gets its normal answer; only the record is held back, or a restarted helper would be told
// to switch on a tunnel the user had turned off.
TEST_F(VPNPluginTest, OnReplyOvertakenByALaterOffLeavesTheVpnOff) {
  make(false);
  auto on = call("on");
  call("off");  // dispatched before the helper answered "on"
  ASSERT_EQ(helper->count(), 2u);
  helper->call(0).done();
  EXPECT_EQ(*on->reply(), absent());
  // The helper switched the tunnel on, then off.
  EXPECT_THAT(restoredOperations(), ElementsAre(Ops::TunnelInit::selector, Ops::SetForce::selector))
      << "no tunnel switched on";

  // An "on" after the "off" records the tunnel again.
  call("on");
  helper->call(helper->count() - 1).done();
  EXPECT_TRUE(vpnOn());
}

TEST_F(VPNPluginTest, EveryWaitingOperationAnswersAbsentAtItsLimit) {
  for (bool packetTunnel : {false, true}) {
    make(packetTunnel);
    // Settings first: a packet-tunnel "on" without them answers at once.
    for (const char* method : {"access", "init", "set_hive", "set_token", "set_force_routing",
                               "set_rules", "on", "off"}) {
      if (packetTunnel && std::string(method) == "init") continue;  // answers at once there
      auto result = call(method, everyRequiredSetting());
      // No helper reply is given and the network extension is not settled, so the time limit alone
      // can answer: not yet at 4 s, but at 5 s.
      queue.advance(4);
      EXPECT_EQ(result->count(), 0u) << method << " answered before 5 s";
      queue.advance(1);
      ASSERT_EQ(result->count(), 1u) << method;
      EXPECT_EQ(*result->reply(), absent()) << method;
    }
  }
}

TEST_F(VPNPluginTest, RepliesAnswerOnceAndTheTimerThenDoesNothing) {
  make(false);
  auto result = call("set_rules", texts({{"rules", ".*"}}));
  helper->call(0).done();
  // Two replies and the timer all try to answer one call. The first reply wins and the other two
  // must leave the result alone, since a channel call is answered once.
  helper->call(0).done();
  queue.advance(5);
  EXPECT_EQ(result->count(), 1u);
  EXPECT_EQ(*result->reply(), absent());
}

TEST_F(VPNPluginTest, SettingMethodsWithoutTheirRequiredFieldsSendNothing) {
  for (bool packetTunnel : {false, true}) {
    make(packetTunnel);
    struct Case {
      const char* method;
      Value arguments;
    };
    // Each call lacks one required key: set_hive has no port, set_token no version,
    // set_force_routing no state, and set_rules gives "rule" in place of "rules".
    const Case cases[] = {
        {"set_hive", texts({{"ip", "i"}, {"hive", "h"}})},
        {"set_token", texts({{"app", "a"}, {"uid", "u"}, {"token", "t"}, {"device", "d"}})},
        {"set_force_routing", texts({})},
        {"set_rules", texts({{"rule", "x"}})},
    };
    for (const auto& c : cases) {
      auto result = call(c.method, c.arguments);
      ASSERT_EQ(result->count(), 1u) << c.method;
      EXPECT_EQ(*result->reply(), absent()) << c.method;
    }
    EXPECT_EQ(helper->count(), 0u);
    EXPECT_EQ(networkExtension.loads, 0);
    EXPECT_EQ(queue.pending(), 0u);
  }
}

TEST_F(VPNPluginTest, TunnelPropertyAndVersionComeFromTheCoreLibraryInBothModes) {
  for (bool packetTunnel : {false, true}) {
    make(packetTunnel);
    // A call without a key asks the core library for the property with the empty name, so that
    // name gets a value of its own to tell it from a failed lookup.
    core.properties[""] = "empty-name";
    core.properties["deviceName"] = "mac";
    EXPECT_EQ(*call("tunnel_property")->reply(), (MethodReply{SuccessReply{Value("empty-name")}}));
    EXPECT_EQ(*call("tunnel_property", texts({{"key", "deviceName"}}))->reply(),
              (MethodReply{SuccessReply{Value("mac")}}));
    EXPECT_EQ(*call("get_tunnel_version")->reply(), (MethodReply{SuccessReply{Value("9.8.7")}}));
    EXPECT_EQ(connects, 0);
    EXPECT_EQ(queue.pending(), 0u);
  }
}

// ---- Helper mode: restore and termination ----

TEST_F(VPNPluginTest, RestoreAfterReinstallSendsTheStoredSettingsInOrder) {
  make(false);
  call("init", texts({{"app", "A"},
                      {"device_name", "N"},
                      {"device_brand", "B"},
                      {"device_model", "M"},
                      {"device_os_version", "O"}}));
  call("set_token",
       texts({{"app", "app"}, {"uid", "u1"}, {"token", "t1"}, {"device", "d"}, {"version", "v"}}));
  call("set_hive", texts({{"ip", "1.2.3.4"}, {"port", "443"}, {"hive", "eu"}}));
  call("on", texts({{"tlsMode", "1"}}));
  // The tunnel counts as on only after this reply. Without it the restore below would end at the
  // force setting.
  helper->call(helper->count() - 1).done();

  // A newer helper was installed by the update check.
  helperBackend()->setHasUpdate(true);
  queue.advance(2);
  // The reconnect has just sent "access", so that is the last call. The restore waits for its
  // reply, which is why nothing follows it yet.
  std::size_t accessAt = helper->count() - 1;
  ASSERT_EQ(helper->call(accessAt).operation, Ops::Access::selector);
  helper->call(accessAt).access(false, std::nullopt, std::nullopt);  // any reply restores

  std::vector<std::string> restored;
  for (std::size_t i = accessAt + 1; i < helper->count(); ++i) {
    restored.push_back(helper->call(i).operation);
  }
  // The tunnel switch comes last, after the settings it runs with. No rules were ever set, so no
  // SetRule is sent.
  EXPECT_THAT(restored,
              ElementsAre(Ops::TunnelInit::selector, Ops::SetToken::selector,
                          Ops::SetHive::selector, Ops::SetForce::selector, Ops::IosOn::selector));
  EXPECT_THAT(helper->call(accessAt + 1).texts, ElementsAre(dylib(), "A", "N", "B", "M", "O"));
  // The offsets count from the access: 1 is the init, 2 the token, 3 the hive, 4 the force setting
  // and 5 the tunnel switch.
  EXPECT_THAT(helper->call(accessAt + 3).texts,
              ElementsAre(dylib(), "1.2.3.4", "443", "eu", "tls", "6400", "0", "off"));
  EXPECT_THAT(helper->call(accessAt + 4).texts, ElementsAre(dylib(), "on"))
      << "state absent restores as on";
  EXPECT_THAT(helper->call(accessAt + 5).texts, ElementsAre(dylib(), "1", ""));
}

TEST_F(VPNPluginTest, RestoreSkipsIncompleteSettingsAndTheTunnelWhenOff) {
  make(false);
  // This token lacks its version and the hive below lacks its port. Restoring needs the complete
  // group, so both are skipped, while the force setting and the rules, complete with one value
  // each, are sent.
  call("set_token", texts({{"app", "app"}, {"uid", "u1"}, {"token", "t1"}, {"device", "d"}}));
  call("set_hive", texts({{"ip", "1.2.3.4"}, {"hive", "eu"}}));
  call("set_force_routing", texts({{"state", "off"}}));
  call("set_rules", texts({{"rules", "a|b"}}));
  auto restored = restore();
  ASSERT_EQ(restored.size(), 3u);
  EXPECT_EQ(restored[0].operation, Ops::TunnelInit::selector);
  EXPECT_EQ(restored[1].operation, Ops::SetForce::selector);
  EXPECT_EQ(restored[2].operation, Ops::SetRule::selector);
  EXPECT_THAT(restored[1].texts, ElementsAre(dylib(), "off"));
}

TEST_F(VPNPluginTest, ReconnectFailureWritesItsLine) {
  make(false);
  call("off");  // caches the proxy
  helperBackend()->setHasUpdate(true);
  // Taken after the assignment, so the exit already sent to the old helper is counted and only
  // what the failed reconnect might send would show.
  std::size_t before = helper->count();
  connectFailure = XPCError::helperConnection("Unknown error");
  queue.advance(2);  // reconnectAfterUpdate
  // The line is the reconnect's own prefix followed by the error's full text, which itself starts
  // with "Helper connection error."
  EXPECT_THAT(console.lines(),
              ElementsAre("New XPC connection after update error. Helper connection error. "
                          "Unknown error"));
  EXPECT_EQ(helperBackend()->remote(), nullptr);
  EXPECT_EQ(helper->count(), before) << "nothing sent";
}

TEST_F(VPNPluginTest, StopAtTermination) {
  make(false);
  files.add(kInstalledHelper);
  // Installed but unreachable: signalled before it returns.
  connectFailure = XPCError::helperConnection("Unknown error");
  auto done = std::make_shared<FakeSemaphore>();
  plugin->stopAtTermination(done);
  EXPECT_TRUE(done->take());
  EXPECT_EQ(connects, 1);

  // Reached and answering: the reply signals once.
  connectFailure.reset();
  call("on");
  // Call 0 is the "on", because the failed stop before it sent nothing to the helper.
  helper->call(0).done();
  plugin->stopAtTermination(done);
  EXPECT_FALSE(done->take());
  // Kept before vpnOn() is asked, since the restore it runs adds calls and the stop's IosOff would
  // no longer be the last one.
  auto off = helper->call(helper->count() - 1);
  EXPECT_EQ(off.operation, Ops::IosOff::selector);
  EXPECT_FALSE(vpnOn()) << "marked off at once";
  off.done();
  off.done();
  queue.advance(5);
  // take() uses up the signal, so the first take proves that one came and the second that neither
  // the repeated reply nor the timer added another.
  EXPECT_TRUE(done->take());
  EXPECT_FALSE(done->take()) << "signalled once";

  // Reached but silent: the timer signals at 5 s.
  plugin->stopAtTermination(done);
  queue.advance(4);
  EXPECT_FALSE(done->take());
  queue.advance(1);
  EXPECT_TRUE(done->take());
}

TEST_F(VPNPluginTest, QuittingWithNoHelperInstalledInstallsNothingAndSignalsAtOnce) {
  // The bridge's own connect, on fakes: no helper file, so connecting would install it.
  plugin = VPNPlugin::make(ports());
  auto done = std::make_shared<FakeSemaphore>();
  plugin->stopAtTermination(done);
  EXPECT_TRUE(done->take()) << "signalled before it returns";
  EXPECT_TRUE(authorization.creates().empty()) << "no administrator prompt at quit";
  EXPECT_TRUE(xpc.made.empty()) << "no connection";
}

TEST_F(VPNPluginTest, AnInvalidatedConnectionIsLetGoAndTheNextCallConnectsAgain) {
  // The bridge's own connect over fake connections, with the helper installed.
  files.add(kInstalledHelper);
  plugin = VPNPlugin::make(ports());
  call("on");
  ASSERT_EQ(xpc.made.size(), 1u);
  FakeXpcConnection& first = *xpc.made[0].connection;
  EXPECT_EQ(first.operation(first.sentCount() - 1), Ops::IosOn::selector);
  // Invalidation has to drop the cached proxy. If the bridge kept it, the "off" below would go to
  // the dead connection and no second one would be made.
  first.invalidate();

  // Helper mode is not dead: "off" opens a new connection and reaches the helper on it.
  call("off");
  ASSERT_EQ(xpc.made.size(), 2u);
  FakeXpcConnection& second = *xpc.made[1].connection;
  ASSERT_EQ(second.sentCount(), 1u);
  EXPECT_EQ(second.operation(0), Ops::IosOff::selector);
  EXPECT_EQ(first.operation(first.sentCount() - 1), Ops::IosOn::selector) << "nothing more";
  for (auto& made : xpc.made) made.connection->reset();
}

TEST(VPNSettingsStoreTest, ReadingInPlaceOffTheChangingThreadIsCaughtInDebugBuilds) {
  // The store is tested by itself, without a bridge. Its changes and its in-place reads belong to
  // one thread, here the test's, while snapshot() may be called from another.
  VPNSettingsStore store;
  store.change([](VPNSettings& s) { s.ip = "10.0.0.1"; });
  EXPECT_EQ(store.current().ip, "10.0.0.1");
  // Another thread takes the settings whole; it never reads them in place.
  std::thread([&store] { EXPECT_EQ(store.snapshot().ip, "10.0.0.1"); }).join();
  // In builds with NDEBUG the macro only runs the statement and expects no death. Joining inside
  // the statement keeps the thread from outliving the store it refers to.
  EXPECT_DEBUG_DEATH(std::thread([&store] { (void)store.current(); }).join(), "off their thread");
  EXPECT_DEBUG_DEATH(
      std::thread([&store] { store.change([](VPNSettings& s) { s.ip.reset(); }); }).join(),
      "off their thread");
}

// ---- Packet-tunnel mode ----

TEST_F(VPNPluginTest, PacketTunnelStatusAnswersAtOnce) {
  make(true);
  auto result = call("get_status");
  ASSERT_EQ(result->count(), 1u);
  EXPECT_EQ(*result->reply(), (MethodReply{SuccessReply{Value(false)}}));
  EXPECT_EQ(queue.pending(), 0u) << "a call answered at once gets no timer";
  // Time moves on to show that no second answer follows the immediate one.
  queue.advance(1);
  EXPECT_EQ(result->count(), 1u);
}

TEST_F(VPNPluginTest, PacketTunnelOnBeforeSettingsAnswersAtOnce) {
  make(true);
  // No hive was set, so there is nothing to start a tunnel with, and the bridge answers without
  // even loading the saved configurations.
  auto result = call("on");
  ASSERT_EQ(result->count(), 1u);
  EXPECT_EQ(*result->reply(), absent());
  EXPECT_EQ(networkExtension.loads, 0);
  EXPECT_EQ(queue.pending(), 0u) << "a call answered at once gets no timer";
}

TEST_F(VPNPluginTest, PacketTunnelSettingsGoToTheManagerAsGiven) {
  make(true);
  auto configuration = networkExtension.addSaved("Tarvenix", true);
  auto result = call("set_hive", texts({{"ip", "1.2.3.4"}, {"port", "443"}, {"hive", "eu"}}));
  // The manager's work goes through the network extension in later steps. Until they are settled
  // the call has no reply to read.
  networkExtension.settle();
  EXPECT_EQ(*result->reply(), absent());

  auto access = call("access");
  networkExtension.settle();
  EXPECT_EQ(*access->reply(), absent());
  // "init" and "set_token" both take a key named "app". The different values "A" and "app" show
  // that the device's one reaches the tunnel as deviceApp and is not overwritten by the token's.
  call("init", texts({{"app", "A"}}));
  call("set_token",
       texts({{"app", "app"}, {"uid", "u"}, {"token", "t"}, {"device", "d"}, {"version", "v"}}));
  call("set_force_routing", texts({{"state", "s"}}));
  call("on");
  networkExtension.settle();
  // The manager got the settings as given, absent ones absent, and filled its defaults at start.
  ASSERT_EQ(configuration->session->starts.size(), 1u);
  const auto& options = configuration->session->starts[0];
  EXPECT_EQ(options.at("ip"), "1.2.3.4");
  // Neither dnsProtocol nor tlsMode was given in any call, so "tls" and "0" can only be defaults
  // filled in when the tunnel starts.
  EXPECT_EQ(options.at("dnsProtocol"), "tls");
  EXPECT_EQ(options.at("deviceApp"), "A");
  EXPECT_EQ(options.at("tlsMode"), "0");
  call("off");
  networkExtension.settle();
  EXPECT_EQ(configuration->session->stops, 1);
  EXPECT_EQ(connects, 0) << "packet-tunnel mode never reaches for the helper";
}

}  // namespace
}  // namespace tvx::testing
