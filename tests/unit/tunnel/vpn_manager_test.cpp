/*
 * Runs a VPNManager against fakes and checks which configuration it picks, when it saves or
 * creates one, what it sends to the session and how often completions run. A test builds a new
 * TunnelWorld, calls the manager, then lets the fake answer the waiting loads and saves, usually
 * with settle(). Until then a lookup is pending, and several tests use that gap to change a
 * setting or make a second call. giveSettings() also drops pending loads and zeroes the load
 * counter, so it comes before the calls whose loads are counted. Results are read back from the
 * fakes' sessions, save counts, observers and log.
 */
#include "tunnel/vpn_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vpn_manager_test_support.h"

namespace tvx {
namespace {

using testing::FakeTunnelProviderManager;
using testing::kLoadError;
using testing::kSaveError;
using testing::kStartError;
using testing::Outcome;
using testing::TunnelWorld;

// The calls that share one lookup and one completion type, so a single table can cover them side
// by side.
enum class Op { Access, Start, Stop };

const char* name(Op op) {
  switch (op) {
    case Op::Access:
      return "access";
    case Op::Start:
      return "start";
    case Op::Stop:
      return "stop";
  }
  // Reached only by a value outside the enumerators, since each of them returns inside the switch.
  return "?";
}

// Start passes TLS mode "1", so the mode is never absent in the tables. The completion holds a
// bare pointer to `outcome`, which must therefore stay alive while the world can still answer.
void run(TunnelWorld& world, Op op, Outcome& outcome) {
  switch (op) {
    case Op::Access:
      world.manager.access(outcome.completion());
      break;
    case Op::Start:
      world.manager.start("1", outcome.completion());
      break;
    case Op::Stop:
      world.manager.stop(outcome.completion());
      break;
  }
}

// The text in parentheses begins with the bundle identifier. Tests that compare against this line
// without setting an identifier rely on the one FakeBundle starts with.
const std::string kReloadInitLine =
    "[vpn] reload init The operation could not be completed. (com.tarvenix.mac error 0.)";

// Failure table of access / start / stop, row "loading the configurations fails".
TEST(VPNManagerFailures, LoadErrorReachesEveryCompletionUnchanged) {
  for (Op op : {Op::Access, Op::Start, Op::Stop}) {
    SCOPED_TRACE(name(op));
    TunnelWorld world;
    world.giveSettings();
    // An enabled, matching configuration is present on purpose: were the load error ignored, start
    // or stop would reach its session and the counts below would show it.
    world.networkExtension.addSaved("Tarvenix", true);
    world.networkExtension.loadError = kLoadError;
    Outcome outcome;
    run(world, op, outcome);
    EXPECT_EQ(outcome.calls, 0) << "completes only when the load answers";
    world.networkExtension.settle();
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.error, kLoadError);
    EXPECT_TRUE(world.networkExtension.saved[0]->session->starts.empty());
    EXPECT_EQ(world.networkExtension.saved[0]->session->stops, 0);
    EXPECT_FALSE(world.observing());
    EXPECT_TRUE(world.log.entries().empty());
  }
}

// Row "configuration found and enabled".
TEST(VPNManagerFailures, EnabledConfigurationIsUsedUnchanged) {
  // `startError` is what the session reports when it is asked to start, so it is set only in a
  // Start row. The other rows leave it empty and expect no error.
  struct Case {
    Op op;
    std::optional<SystemError> startError;
  };
  for (const Case& c : {Case{Op::Access, {}}, Case{Op::Start, {}}, Case{Op::Start, kStartError},
                        Case{Op::Stop, {}}}) {
    SCOPED_TRACE(name(c.op));
    TunnelWorld world;
    world.giveSettings();
    auto configuration = world.networkExtension.addSaved("Tarvenix", true);
    // With a connected session, a manager that reads the status turns connected. That makes the
    // last check able to tell access, which reads it, from start and stop, which don't.
    configuration->session->currentStatus = VPNStatus::Connected;
    configuration->session->startError = c.startError;
    Outcome outcome;
    run(world, c.op, outcome);
    world.networkExtension.settle();

    EXPECT_EQ(outcome.calls, 1);
    // An error from the session's start is handed to the completion as it is. The attempt still
    // counts as one start.
    EXPECT_EQ(outcome.error, c.op == Op::Start ? c.startError : std::nullopt);
    EXPECT_EQ(configuration->saves, 0);
    EXPECT_EQ(world.networkExtension.loads, 1);
    EXPECT_EQ(configuration->session->starts.size(), c.op == Op::Start ? 1u : 0u);
    EXPECT_EQ(configuration->session->stops, c.op == Op::Stop ? 1 : 0);
    EXPECT_EQ(world.observing(), c.op == Op::Access);
    EXPECT_EQ(world.connected(), c.op == Op::Access) << "only access reads the status";
  }
}

// Row "configuration found but disabled".
TEST(VPNManagerFailures, DisabledConfigurationIsReEnabledOnlyForAccessAndStart) {
  // `calls` and `error` describe the completion, `starts` the session. For example, Start with a
  // save error expects one call carrying that error and no start, because the start waits for the
  // save to succeed.
  struct Case {
    Op op;
    std::optional<SystemError> saveError;
    int calls;
    std::optional<SystemError> error;
    std::size_t starts;
  };
  // Stop has no save error row because it never saves here. It leaves the disabled configuration
  // alone and its completion doesn't run, hence 0 calls.
  const std::vector<Case> cases = {
      {Op::Access, {}, 1, {}, 0}, {Op::Access, kSaveError, 1, kSaveError, 0},
      {Op::Start, {}, 1, {}, 1},  {Op::Start, kSaveError, 1, kSaveError, 0},
      {Op::Stop, {}, 0, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(name(c.op) + std::string(c.saveError ? " with save error" : ""));
    TunnelWorld world;
    world.giveSettings();
    auto configuration = world.networkExtension.addSaved("Tarvenix", false);
    world.networkExtension.saveError = c.saveError;
    Outcome outcome;
    run(world, c.op, outcome);
    world.networkExtension.settle();

    EXPECT_EQ(outcome.calls, c.calls);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_EQ(configuration->session->starts.size(), c.starts);
    EXPECT_EQ(configuration->session->stops, 0);
    bool creating = c.op != Op::Stop;
    // The flag stays set on the object even when the save fails, so the rows with a save error
    // expect true as well.
    EXPECT_EQ(configuration->enabled, creating);
    // Counts attempts, so a failed save is also 1.
    EXPECT_EQ(configuration->saves, creating ? 1 : 0);
    EXPECT_EQ(world.networkExtension.loads, 1) << "not loaded again after the save";
    EXPECT_TRUE(world.networkExtension.made.empty());
    // Access registers the observer only after the save has succeeded; a failed save ends the run
    // before that point.
    EXPECT_EQ(world.observing(), c.op == Op::Access && !c.saveError);
    // A disabled configuration is still a found one, so even stop logs nothing here, unlike the
    // case where no configuration exists.
    EXPECT_TRUE(world.log.entries().empty());
  }
}

// Row "no configuration".
TEST(VPNManagerFailures, MissingConfigurationIsCreatedForAccessAndStart) {
  // `loads` tells the two successful paths apart: access finishes with the manager it has just
  // made, while start looks the configuration up a second time before it starts the session.
  struct Case {
    Op op;
    std::optional<SystemError> saveError;
    int calls;
    std::optional<SystemError> error;
    int loads;
    std::size_t starts;
  };
  const std::vector<Case> cases = {
      {Op::Access, {}, 1, {}, 1, 0},
      {Op::Access, kSaveError, 1, kSaveError, 1, 0},
      {Op::Start, {}, 1, {}, 2, 1},  // loads again once the observer is registered
      {Op::Start, kSaveError, 1, kSaveError, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(name(c.op) + std::string(c.saveError ? " with save error" : ""));
    TunnelWorld world;
    world.giveSettings();
    // The server address text doubles as the key of the localized description. The protocol keeps
    // the plain "Tarvenix", and only the description takes the translation.
    world.bundle.localized["Tarvenix"] = "Tarvenix VPN";
    world.networkExtension.saveError = c.saveError;
    Outcome outcome;
    run(world, c.op, outcome);
    world.networkExtension.settle();

    EXPECT_EQ(outcome.calls, c.calls);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_EQ(world.networkExtension.loads, c.loads);
    // Exactly one, also in the row with two loads: the second load must find the saved
    // configuration and not make another. The assertion also guards the index below.
    ASSERT_EQ(world.networkExtension.made.size(), 1u);
    const auto& created = world.networkExtension.made[0];
    EXPECT_TRUE(created->enabled);
    EXPECT_EQ(created->protocol, (TunnelProviderProtocol{"Tarvenix", false}));
    EXPECT_EQ(created->description, "Tarvenix VPN");
    EXPECT_EQ(created->saves, 1);
    EXPECT_EQ(created->session->starts.size(), c.starts);
    // Creating a configuration registers the observer for start too. With an existing
    // configuration only access does so.
    EXPECT_EQ(world.observing(), !c.saveError);
    EXPECT_TRUE(world.log.entries().empty());
  }
}

// Stop needs none of the required settings, so giveSettings() is left out. It must not create a
// configuration merely to stop it.
TEST(VPNManagerFailures, StopWithoutConfigurationLogsAndNeverCompletes) {
  TunnelWorld world;
  Outcome outcome;
  world.manager.stop(outcome.completion());
  world.networkExtension.settle();
  // Moves the clock far ahead to show that no delayed answer or timeout completes the call later.
  world.queue.advance(3600);
  EXPECT_EQ(outcome.calls, 0);
  EXPECT_TRUE(world.networkExtension.made.empty());
  EXPECT_EQ(world.log.entries(), std::vector<std::string>{kReloadInitLine});
}

// The bundle has no entry for the key here, so the key itself becomes the description.
TEST(VPNManagerReload, DescriptionDefaultsToTarvenixWithoutALocalizedText) {
  TunnelWorld world;
  world.manager.access([](auto) {});
  world.networkExtension.settle();
  ASSERT_EQ(world.networkExtension.made.size(), 1u);
  EXPECT_EQ(world.networkExtension.made[0]->description, "Tarvenix");
}

// Of the purposes tried in this file, only "access" and "start" may create a configuration. The
// ones listed here end with a log line, and the handler isn't called, not even with an error.
TEST(VPNManagerReload, NonCreatingPurposesLogReloadInitWithTheBundleIdentifier) {
  struct Case {
    std::optional<std::string> identifier;
    std::string line;
  };
  // An absent identifier becomes an empty text, but the space after it stays, which gives "( error
  // 0.)".
  const std::vector<Case> cases = {
      {"com.tarvenix.mac", kReloadInitLine},
      {std::nullopt, "[vpn] reload init The operation could not be completed. ( error 0.)"},
  };
  for (const auto& c : cases) {
    // "other" is no purpose with a meaning of its own; it shows that a text the manager doesn't
    // know is treated as non-creating.
    for (const char* purpose : {"stop", "sethive", "settoken", "setforce", "setrule", "other"}) {
      SCOPED_TRACE(purpose);
      TunnelWorld world;
      world.bundle.identifier = c.identifier;
      int handled = 0;
      world.manager.reload(purpose, [&](auto, auto) { ++handled; });
      world.networkExtension.settle();
      EXPECT_EQ(handled, 0);
      EXPECT_TRUE(world.networkExtension.made.empty());
      EXPECT_EQ(world.log.entries(), std::vector<std::string>{c.line});
    }
  }
}

// The search skips other server addresses and settles on the first match, even if that one is
// disabled and a later match is enabled. For "access" the disabled one is enabled and handed over;
// for "stop" and "setrule" the search ends without calling the handler.
TEST(VPNManagerReload, OnlyTheFirstMatchingConfigurationIsConsidered) {
  struct Case {
    const char* purpose;
    int handled;
  };
  for (const Case& c : {Case{"access", 1}, Case{"stop", 0}, Case{"setrule", 0}}) {
    SCOPED_TRACE(c.purpose);
    TunnelWorld world;
    auto& ne = world.networkExtension;
    auto other = ne.addSaved("Elsewhere", true);
    auto first = ne.addSaved("Tarvenix", false);
    // Already enabled, so a search that preferred enabled configurations would pick this one and
    // fail the checks.
    auto second = ne.addSaved("Tarvenix", true);
    std::shared_ptr<TunnelProviderManager> given;
    int handled = 0;
    world.manager.reload(c.purpose, [&](auto manager, auto error) {
      ++handled;
      given = manager;
      EXPECT_FALSE(error);
    });
    ne.settle();
    EXPECT_EQ(handled, c.handled);
    if (handled) {
      // `given` is filled only by the handler, so it means something only when the handler ran.
      EXPECT_EQ(given, first);
    }
    // Also shows that a purpose that may not create doesn't switch the first match on either.
    EXPECT_EQ(first->enabled, c.handled == 1);
    EXPECT_EQ(second->saves, 0);
    EXPECT_EQ(other->saves, 0);
    EXPECT_TRUE(ne.made.empty());
  }
}

// Each case saves one near miss and reloads twice in the same world. "stop" must log as if nothing
// were there, and "access" must then create a new configuration while the near miss stays unsaved.
TEST(VPNManagerReload, OnlyAnExactServerAddressMarksTheConfiguration) {
  struct Case {
    const char* name;
    std::function<void(testing::FakeNetworkExtension&)> add;
  };
  // The text is compared without folding case or trimming spaces. A missing address and a missing
  // protocol have to count as no match and not break the search.
  const std::vector<Case> cases = {
      {"lower case", [](auto& ne) { ne.addSaved("tarvenix", true); }},
      {"upper case", [](auto& ne) { ne.addSaved("TARVENIX", true); }},
      {"trailing space", [](auto& ne) { ne.addSaved("Tarvenix ", true); }},
      {"no server address", [](auto& ne) { ne.addSaved(std::nullopt, true); }},
      {"no protocol", [](auto& ne) { ne.saved.push_back(FakeTunnelProviderManager::make()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelWorld world;
    c.add(world.networkExtension);
    int handled = 0;
    world.manager.reload("stop", [&](auto, auto) { ++handled; });
    world.networkExtension.settle();
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(world.log.entries(), std::vector<std::string>{kReloadInitLine});

    std::shared_ptr<TunnelProviderManager> given;
    world.manager.reload("access", [&](auto manager, auto) { given = manager; });
    world.networkExtension.settle();
    ASSERT_EQ(world.networkExtension.made.size(), 1u) << "a new configuration is created";
    EXPECT_EQ(given, world.networkExtension.made[0]);
    // The near miss was added first, so it is still at index 0 after the new configuration has
    // been saved.
    EXPECT_EQ(world.networkExtension.saved[0]->saves, 0);
  }
}

// The counterpart of the start row with two loads in the table for a missing configuration: the
// second load there comes with registering the observer. When the observer already exists, the new
// manager goes straight to the start, so one load is enough.
TEST(VPNManagerReload, CreationWithObserverAlreadyRegisteredHandsOverTheNewManager) {
  TunnelWorld world;
  world.manager.statusChangeObserverInit();
  world.giveSettings();
  Outcome outcome;
  world.manager.start("1", outcome.completion());
  world.networkExtension.settle();
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(world.networkExtension.loads, 1) << "no second load";
  ASSERT_EQ(world.networkExtension.made.size(), 1u);
  auto& session = *world.networkExtension.made[0]->session;
  ASSERT_EQ(session.starts.size(), 1u);
  // The creation path asks for the observer again, and that must not add a second one.
  EXPECT_EQ(world.networkExtension.activeObservers(), 1u);
}

// A start that lacks a required setting completes inside the call, without an error and without a
// load. The caller can't tell this from success by the completion alone, so the test looks at the
// load count and the session.
TEST(VPNManagerStart, EachRequiredSettingAbsentAnswersAtOnceAndDoesNothing) {
  using Setter = std::function<void(VPNManager&)>;
  const auto noop = [](auto) {};
  // `clear` repeats one whole set call with a single argument missing. A set method replaces all
  // the values it takes, so an absent argument erases the value that giveSettings() stored.
  struct Case {
    const char* absent;
    Setter clear;
  };
  const std::vector<Case> cases = {
      {"app", [&](auto& m) { m.setToken({}, "u", "t", "d", "v", noop); }},
      {"token", [&](auto& m) { m.setToken("a", "u", {}, "d", "v", noop); }},
      {"uid", [&](auto& m) { m.setToken("a", {}, "t", "d", "v", noop); }},
      {"device", [&](auto& m) { m.setToken("a", "u", "t", {}, "v", noop); }},
      {"version", [&](auto& m) { m.setToken("a", "u", "t", "d", {}, noop); }},
      {"ip", [&](auto& m) { m.setHive({}, "1", "h", {}, {}, {}, {}, noop); }},
      {"port", [&](auto& m) { m.setHive("i", {}, "h", {}, {}, {}, {}, noop); }},
      {"hive", [&](auto& m) { m.setHive("i", "1", {}, {}, {}, {}, {}, noop); }},
      {"state", [&](auto& m) { m.setForce({}, noop); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.absent);
    TunnelWorld world;
    world.giveSettings();
    c.clear(world.manager);
    // The set call has started a load of its own. It is dropped so that settle() below can only
    // answer loads caused by start.
    world.networkExtension.dropPendingLoads();
    int loadsBefore = world.networkExtension.loads;
    auto configuration = world.networkExtension.addSaved("Tarvenix", true);

    Outcome outcome;
    world.manager.start("2", outcome.completion());
    // Checked before settle(), so the answer can't have come from a load.
    EXPECT_EQ(outcome.calls, 1) << "answered at once";
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(world.networkExtension.loads, loadsBefore);
    world.networkExtension.settle();
    EXPECT_TRUE(configuration->session->starts.empty());

    // No setting changed: neither the TLS mode "2" nor the defaults were stored. A later start
    // with a custom DNS protocol and no TLS mode sends that protocol and the default TLS mode.
    world.giveSettings();
    // "udp" differs from the default "tls" and shows that a given protocol survives. The TLS mode
    // is left out, so a "2" kept from the rejected start would appear in place of "0".
    world.manager.setHive("10.1.1.1", "443", "hive-1", "udp", {}, {}, {}, noop);
    world.networkExtension.dropPendingLoads();
    world.manager.start(std::nullopt, noop);
    // startedWith() settles first and expects exactly one start, so it also shows that the
    // rejected call left nothing waiting.
    auto options = world.startedWith(configuration);
    EXPECT_EQ(options["tlsMode"], "0");
    EXPECT_EQ(options["dnsProtocol"], "udp");
  }
}

// giveSettings() passes no DNS protocol, speed limits or IPv6 switch and sets no rule, and this
// start passes no TLS mode. Those six values therefore come from the defaults: "tls", "6400", "0",
// "off", ".*" and "0".
TEST(VPNManagerStart, OptionsCarryEverySettingWithDefaultsFilled) {
  TunnelWorld world;
  world.giveSettings();
  auto configuration = world.networkExtension.addSaved("Tarvenix", true);
  Outcome outcome;
  world.manager.start(std::nullopt, outcome.completion());
  world.networkExtension.settle();
  ASSERT_EQ(configuration->session->starts.size(), 1u);
  // Compared as a whole map, so an unexpected extra key fails as well as a wrong value. The TLS
  // mode is among the keys because the fake session has not left the disconnected state.
  const TunnelProviderSession::StartOptions expected = {
      {"app", "app-1"},
      {"ip", "10.1.1.1"},
      {"port", "443"},
      {"hive", "hive-1"},
      {"dnsProtocol", "tls"},
      {"uploadSpeedLimit", "6400"},
      {"downloadSpeedLimit", "0"},
      {"ipv6Enable", "off"},
      {"uid", "uid-1"},
      {"token", "token-1"},
      {"device", "device-1"},
      {"version", "version-1"},
      {"force", "force-1"},
      {"rules", ".*"},
      {"deviceApp", "app-d"},
      {"deviceName", "name-d"},
      {"deviceBrand", "brand-d"},
      {"deviceModel", "model-d"},
      {"deviceOsVersion", "os-d"},
      {"tlsMode", "0"},
  };
  EXPECT_EQ(configuration->session->starts[0], expected);
  EXPECT_FALSE(world.connected()) << "start does not change connected";
}

TEST(VPNManagerStart, PresentSettingsAreNotReplacedByDefaults) {
  TunnelWorld world;
  world.giveSettings();
  // Replaces the hive values from giveSettings() and fills the four optional ones. The app, token
  // and force values stay, so start is still allowed.
  world.manager.setHive("i", "p", "h", "udp", "100", "200", "on", [](auto) {});
  world.manager.setRule("^a$", [](auto) {});
  world.networkExtension.dropPendingLoads();
  auto configuration = world.networkExtension.addSaved("Tarvenix", true);
  world.manager.start("3", [](auto) {});
  world.networkExtension.settle();
  ASSERT_EQ(configuration->session->starts.size(), 1u);
  auto& options = configuration->session->starts[0];
  EXPECT_EQ(options.at("dnsProtocol"), "udp");
  EXPECT_EQ(options.at("uploadSpeedLimit"), "100");
  EXPECT_EQ(options.at("downloadSpeedLimit"), "200");
  EXPECT_EQ(options.at("ipv6Enable"), "on");
  EXPECT_EQ(options.at("rules"), "^a$");
  EXPECT_EQ(options.at("tlsMode"), "3");
}

// Both starts are made before any load is answered and each gets its own lookup, so the session
// sees two. The second passes no mode and must not put the default "0" over the stored "5".
TEST(VPNManagerStart, AbsentTlsModeArgumentKeepsTheStoredOne) {
  TunnelWorld world;
  world.giveSettings();
  auto configuration = world.networkExtension.addSaved("Tarvenix", true);
  world.manager.start("5", [](auto) {});
  world.manager.start(std::nullopt, [](auto) {});
  world.networkExtension.settle();
  ASSERT_EQ(configuration->session->starts.size(), 2u);
  EXPECT_EQ(configuration->session->starts[0].at("tlsMode"), "5");
  EXPECT_EQ(configuration->session->starts[1].at("tlsMode"), "5");
}

// The session is started in every status, and only the content of the options changes.
// Disconnected gives all 20 keys; the other statuses give 19, and the missing one is `tlsMode`.
TEST(VPNManagerStart, TlsModeIsSentOnlyWhenDisconnected) {
  for (VPNStatus status :
       {VPNStatus::Invalid, VPNStatus::Disconnected, VPNStatus::Connecting, VPNStatus::Connected,
        VPNStatus::Reasserting, VPNStatus::Disconnecting}) {
    SCOPED_TRACE(static_cast<int>(status));
    TunnelWorld world;
    world.giveSettings();
    auto configuration = world.networkExtension.addSaved("Tarvenix", true);
    configuration->session->currentStatus = status;
    world.manager.start("1", [](auto) {});
    world.networkExtension.settle();
    ASSERT_EQ(configuration->session->starts.size(), 1u);
    const auto& options = configuration->session->starts[0];
    EXPECT_EQ(options.size(), status == VPNStatus::Disconnected ? 20u : 19u);
    EXPECT_EQ(options.count("tlsMode"), status == VPNStatus::Disconnected ? 1u : 0u);
  }
}

// start() doesn't capture the settings when it is called. It builds the options once the load has
// answered, so changes made in between are sent. The set calls add loads of their own, but the
// session must still see a single start.
TEST(VPNManagerStart, OptionsAreReadWhenTheConfigurationHasBeenFound) {
  TunnelWorld world;
  world.giveSettings();
  auto configuration = world.networkExtension.addSaved("Tarvenix", true);
  world.manager.start("1", [](auto) {});
  world.manager.setRule("late", [](auto) {});
  world.manager.setForce("late-force", [](auto) {});
  world.networkExtension.settle();
  ASSERT_EQ(configuration->session->starts.size(), 1u);
  EXPECT_EQ(configuration->session->starts[0].at("rules"), "late");
  EXPECT_EQ(configuration->session->starts[0].at("force"), "late-force");
}

// The required settings are checked twice: when start is called, and again when the load answers.
// If the second check fails, the completion runs once without an error and the session isn't
// touched.
TEST(VPNManagerStart, RequiredSettingClearedBeforeTheLoadAnswersStartsNothing) {
  TunnelWorld world;
  world.giveSettings();
  auto configuration = world.networkExtension.addSaved("Tarvenix", true);
  Outcome outcome;
  world.manager.start("1", outcome.completion());
  world.manager.setForce(std::nullopt, [](auto) {});
  world.networkExtension.settle();
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_FALSE(outcome.error);
  EXPECT_TRUE(configuration->session->starts.empty());
}

// Start and stop both wait for a load, so the order of the calls has to decide, not merely which
// answer arrives. A stop made after a start cancels it; a stop made before leaves it valid.
TEST(VPNManagerStart, AStopAskedForWhileTheStartLooksForItsConfigurationWins) {
  struct Case {
    const char* name;
    bool stopFirst;
    std::size_t starts;
  };
  const Case cases[] = {
      {"start, then stop before the load answers: the user's last word is off", false, 0},
      {"stop, then start", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelWorld world;
    world.giveSettings();
    auto configuration = world.networkExtension.addSaved("Tarvenix", true);
    Outcome started, stopped;
    if (c.stopFirst) world.manager.stop(stopped.completion());
    world.manager.start("1", started.completion());
    if (!c.stopFirst) world.manager.stop(stopped.completion());
    world.networkExtension.settle();
    EXPECT_EQ(configuration->session->starts.size(), c.starts);
    // The cancelled start still completes, once and without an error, so its caller isn't left
    // waiting.
    EXPECT_EQ(started.calls, 1);
    EXPECT_FALSE(started.error);
    EXPECT_EQ(stopped.calls, 1);
  }
}

// Guards against duplicates when several lookups come back empty before the first new
// configuration is saved. The later calls wait for that save. If it succeeds they use its
// configuration; if it fails, the next waiting call makes another.
TEST(VPNManagerReload, CallsThatFindNoConfigurationTogetherMakeOne) {
  struct Case {
    const char* name;
    std::optional<SystemError> firstSaveError;
  };
  const Case cases[] = {{"the first save succeeds", std::nullopt},
                        {"the first save fails: the next call makes it", kSaveError}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelWorld world;
    world.giveSettings();
    Outcome first, second, third;
    world.manager.access(first.completion());
    world.manager.start("1", second.completion());
    world.manager.access(third.completion());
    // All three loads find nothing; the first makes a configuration, the others wait for it.
    world.networkExtension.answerLoad();
    world.networkExtension.answerLoad();
    world.networkExtension.answerLoad();
    ASSERT_EQ(world.networkExtension.made.size(), 1u);
    // Set only now and cleared right after the first save is answered, so the error hits that save
    // alone and a second attempt can succeed.
    world.networkExtension.saveError = c.firstSaveError;
    world.networkExtension.answerSave(world.networkExtension.made[0]);
    world.networkExtension.saveError.reset();
    world.networkExtension.settle();

    // `made` counts every configuration created, including one whose save failed: 2 after a
    // failure, 1 otherwise. `saved` must hold one in both cases.
    std::size_t made = c.firstSaveError ? 2u : 1u;
    EXPECT_EQ(world.networkExtension.made.size(), made);
    EXPECT_EQ(world.networkExtension.saved.size(), 1u) << "one configuration in the system";
    EXPECT_EQ(first.calls, 1);
    // The error goes to the call whose save failed. The waiting calls end without an error because
    // they carry on with the next attempt.
    EXPECT_EQ(first.error, c.firstSaveError);
    EXPECT_EQ(second.calls, 1);
    EXPECT_FALSE(second.error);
    EXPECT_EQ(third.calls, 1);
    EXPECT_FALSE(third.error);
    // Comes from the one start among the three calls. The two accesses only need the configuration
    // to exist.
    EXPECT_EQ(world.networkExtension.saved[0]->session->starts.size(), 1u);
  }
}

TEST(VPNManagerStart, AbsentDeviceFieldsAreSentAsEmptyTexts) {
  TunnelWorld world;
  world.giveSettings();
  // Replaces all five device texts from giveSettings(). They aren't required settings, so the
  // start goes ahead, and each key is sent with an empty text.
  world.manager.tunnelInit(std::nullopt, "n", std::nullopt, std::nullopt, std::nullopt);
  auto configuration = world.networkExtension.addSaved("Tarvenix", true);
  world.manager.start("1", [](auto) {});
  world.networkExtension.settle();
  ASSERT_EQ(configuration->session->starts.size(), 1u);
  const auto& options = configuration->session->starts[0];
  EXPECT_EQ(options.at("deviceApp"), "");
  EXPECT_EQ(options.at("deviceName"), "n");
  EXPECT_EQ(options.at("deviceOsVersion"), "");
}

TEST(VPNManagerStatus, FalseUntilAccessRegistersTheObserver) {
  TunnelWorld world;
  auto configuration = world.networkExtension.addSaved("Tarvenix", true);
  // Starts as true so that the false expected below can only come from the callback.
  bool answer = true;
  world.manager.status([&](bool connected) { answer = connected; });
  EXPECT_FALSE(answer) << "a new manager is not connected";

  // Start and stop do not register the observer: notifications change nothing.
  world.giveSettings();
  world.manager.start("1", [](auto) {});
  world.networkExtension.settle();
  configuration->session->currentStatus = VPNStatus::Connected;
  world.networkExtension.postStatusChange(configuration->session);
  world.queue.runUntilIdle();
  world.manager.status([&](bool connected) { answer = connected; });
  EXPECT_FALSE(answer);

  // No further notification is posted. Access itself reads the session's status and so picks up
  // the connection that went unnoticed before.
  world.manager.access([](auto) {});
  world.networkExtension.settle();
  world.manager.status([&](bool connected) { answer = connected; });
  EXPECT_TRUE(answer);
}

TEST(VPNManagerObserver, RegisteredOnceAndFollowsTheApplicationsConfiguration) {
  TunnelWorld world;
  auto mine = world.networkExtension.addSaved("Tarvenix", true);
  // Differs from the application's address only in case, so its status changes belong to a foreign
  // configuration.
  auto other = world.networkExtension.addSaved("tarvenix", true);
  world.manager.access([](auto) {});
  world.manager.access([](auto) {});
  world.networkExtension.settle();
  EXPECT_EQ(world.networkExtension.activeObservers(), 1u);
  EXPECT_FALSE(world.connected());

  // The steps share one world, so their order matters: `newLoads` depends on whether the step
  // before left the manager connected. Connected to Reasserting gives one load, while
  // Disconnecting to Disconnected gives none because connected was already false.
  struct Step {
    const char* what;
    std::shared_ptr<FakeTunnelProviderManager> configuration;
    VPNStatus status;
    bool connected;
    int newLoads;  // an access run starts when leaving connected
  };
  const std::vector<Step> steps = {
      {"connecting", mine, VPNStatus::Connecting, false, 0},
      {"connected", mine, VPNStatus::Connected, true, 0},
      {"another configuration disconnects", other, VPNStatus::Disconnected, true, 0},
      {"reasserting", mine, VPNStatus::Reasserting, false, 1},
      {"connected again", mine, VPNStatus::Connected, true, 0},
      {"disconnecting", mine, VPNStatus::Disconnecting, false, 1},
      {"disconnected while not connected", mine, VPNStatus::Disconnected, false, 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    int loadsBefore = world.networkExtension.loads;
    bool before = world.connected();
    step.configuration->session->currentStatus = step.status;
    // Posting only queues the work. The status takes effect when the main queue runs, which is why
    // the value is compared before and after runUntilIdle().
    world.networkExtension.postStatusChange(step.configuration->session);
    EXPECT_EQ(world.connected(), before) << "handled on the main queue only";
    world.queue.runUntilIdle();
    EXPECT_EQ(world.connected(), step.connected);
    EXPECT_EQ(world.networkExtension.loads - loadsBefore, step.newLoads);
    // Answers the load of the access run, so the next step begins with nothing pending.
    world.networkExtension.settle();
    EXPECT_EQ(world.connected(), step.connected) << "the access run reads the same";
  }
}

// Both sessions report Connected, so handling either notification by mistake would turn the
// manager connected. The first belongs to no manager, the second to a manager that has no protocol
// to compare.
TEST(VPNManagerObserver, NotificationWithoutAManagerOrProtocolIsIgnored) {
  TunnelWorld world;
  world.manager.statusChangeObserverInit();
  auto orphan = std::make_shared<testing::FakeTunnelProviderSession>();
  orphan->currentStatus = VPNStatus::Connected;
  world.networkExtension.postStatusChange(orphan);
  auto bare = FakeTunnelProviderManager::make();
  bare->session->currentStatus = VPNStatus::Connected;
  world.networkExtension.postStatusChange(bare->session);
  world.queue.runUntilIdle();
  EXPECT_FALSE(world.connected());
}

// connect() makes the manager connected first, so the false expected for the other statuses has to
// come from access reading the session again. No notification is posted.
TEST(VPNManagerAccess, ReadsTheConnectionStatus) {
  for (VPNStatus status : {VPNStatus::Connected, VPNStatus::Reasserting, VPNStatus::Invalid}) {
    TunnelWorld world;
    auto configuration = world.connect();
    EXPECT_TRUE(world.connected());
    configuration->session->currentStatus = status;
    world.manager.access([](auto) {});
    world.networkExtension.settle();
    EXPECT_EQ(world.connected(), status == VPNStatus::Connected);
  }
}

// These calls go straight to the core library and involve no configuration, hence no loads and no
// log lines. Absent texts reach the core as empty ones, both in tunnelInit and as a property name.
TEST(VPNManagerCore, WrapsTheThreeEntries) {
  TunnelWorld world;
  world.manager.tunnelInit("a", std::nullopt, "b", "c", "");
  ASSERT_EQ(world.core.inits.size(), 1u);
  EXPECT_EQ(world.core.inits[0], (std::array<std::string, 5>{"a", "", "b", "c", ""}));

  world.core.properties["region"] = "eu";
  EXPECT_EQ(world.manager.tunnelProperty("region"), "eu");
  EXPECT_EQ(world.manager.tunnelProperty(std::nullopt), "");
  EXPECT_EQ(world.core.askedProperties, (std::vector<std::string>{"region", ""}));
  EXPECT_EQ(world.manager.getTunnelVersion(), "9.8.7");
  EXPECT_EQ(world.networkExtension.loads, 0);
  EXPECT_TRUE(world.log.entries().empty());
}

}  // namespace
}  // namespace tvx
