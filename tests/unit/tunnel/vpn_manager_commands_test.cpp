/*
 * Drives the four command methods of VPNManager through a simulated system and checks what reaches
 * the provider, what the caller's completion hears and what a later start sends. A command stores
 * its values at once, asks for a configuration load, and sends its message only when that load
 * finds an enabled, connected configuration. The tests control that order by answering loads by
 * hand, one at a time or all together with settle. One table of commands is crossed with a table
 * of situations, so every command must behave alike; the remaining tests cover single cases.
 */
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tunnel/provider_command.h"
#include "tunnel/vpn_manager.h"
#include "vpn_manager_test_support.h"

namespace tvx {
namespace {

using testing::kLoadError;
using testing::kSendError;
using testing::Outcome;
using testing::TunnelWorld;

using Options = TunnelProviderSession::StartOptions;

// One command with everything the shared tests need: how to call it, the message it must send and
// a check on the options of a later start. The expected message comes from ProviderCommand itself,
// so these tests judge which message is sent, while its exact text is pinned elsewhere.
struct Command {
  const char* name;
  std::function<void(VPNManager&, VPNManager::Completion)> call;
  std::string message;
  // Whether the options of a later start carry the command's values.
  std::function<bool(const Options&)> stored;
};

// Within a command the values all differ, so two swapped arguments would show. Keys can differ
// between the two routes: the value of setForce is "state" in the message but "force" in the start
// options.
std::vector<Command> commands() {
  return {
      {"sethive",
       [](VPNManager& m, VPNManager::Completion c) {
         m.setHive("1.2.3.4", "8443", "hive-x", "doh", "10", "20", "on", std::move(c));
       },
       ProviderCommand::setHive("1.2.3.4", "8443", "hive-x", "doh", "10", "20", "on"),
       [](const Options& o) {
         return o.at("ip") == "1.2.3.4" && o.at("port") == "8443" && o.at("hive") == "hive-x" &&
                o.at("dnsProtocol") == "doh" && o.at("uploadSpeedLimit") == "10" &&
                o.at("downloadSpeedLimit") == "20" && o.at("ipv6Enable") == "on";
       }},
      {"settoken",
       [](VPNManager& m, VPNManager::Completion c) {
         m.setToken("app-x", "uid-x", "token-x", "device-x", "version-x", std::move(c));
       },
       ProviderCommand::setToken("app-x", "uid-x", "token-x", "device-x", "version-x"),
       [](const Options& o) {
         return o.at("app") == "app-x" && o.at("uid") == "uid-x" && o.at("token") == "token-x" &&
                o.at("device") == "device-x" && o.at("version") == "version-x";
       }},
      {"setforce", [](VPNManager& m, VPNManager::Completion c) { m.setForce("2", std::move(c)); },
       ProviderCommand::setForce("2"), [](const Options& o) { return o.at("force") == "2"; }},
      {"setrule", [](VPNManager& m, VPNManager::Completion c) { m.setRule("^x$", std::move(c)); },
       ProviderCommand::setRule("^x$"), [](const Options& o) { return o.at("rules") == "^x$"; }},
  };
}

// The options of a start made on a configuration that is found, enabled and disconnected, after
// whatever the test did to the system; empty when no start was made.
Options startNow(TunnelWorld& world) {
  auto& ne = world.networkExtension;
  // Pending loads are answered first, under the conditions the test set up, before those
  // conditions are cleared for the start.
  ne.settle();
  ne.loadError.reset();
  auto configuration = ne.addSaved("Tarvenix", true);
  // Replaces the whole list, so the start cannot pick a disabled or connected configuration left
  // by the test. The new one has its own session, whose starts can only come from here.
  ne.saved = {configuration};
  world.manager.start("1", [](auto) {});
  ne.settle();
  const auto& starts = configuration->session->starts;
  return starts.empty() ? Options{} : starts.back();
}

// Each command stores its values at once, before its load has been answered: a start whose load
// is answered first already sends them.
TEST(VPNManagerCommands, ValuesAreStoredBeforeTheLoadIsAnswered) {
  for (const auto& command : commands()) {
    SCOPED_TRACE(command.name);
    TunnelWorld world;
    world.giveSettings();
    auto configuration = world.networkExtension.addSaved("Tarvenix", true);
    world.manager.start("1", [](auto) {});
    // The start is already waiting when the command is called, and the command's own load stays
    // unanswered. The values can reach the options only if the command stores them at once and the
    // start reads them when its load is answered.
    command.call(world.manager, [](auto) {});
    world.networkExtension.answerLoad();  // the start's
    ASSERT_EQ(configuration->session->starts.size(), 1u);
    EXPECT_TRUE(command.stored(configuration->session->starts[0]));
  }
}

enum class Situation { LoadFails, Disabled, Missing, NotConnected, SendFails, ProviderReplies };

// The failure table of the command messages, for each of the four commands.
TEST(VPNManagerCommands, FailureTable) {
  // An empty error has several meanings, so the columns must be read together. With calls 0 the
  // completion never ran; with calls 1 and sent false the command ended quietly because nothing
  // was connected; with sent true the provider replied.
  struct Row {
    const char* what;
    Situation situation;
    bool sent;
    int calls;
    std::optional<SystemError> error;
    bool logged;
  };
  const std::vector<Row> rows = {
      {"load fails", Situation::LoadFails, false, 1, kLoadError, false},
      {"configuration disabled", Situation::Disabled, false, 0, {}, false},
      {"no configuration", Situation::Missing, false, 0, {}, true},
      {"not connected", Situation::NotConnected, false, 1, {}, false},
      {"send fails", Situation::SendFails, false, 1, kSendError, false},
      {"provider replies", Situation::ProviderReplies, true, 1, {}, false},
  };
  for (const auto& command : commands()) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(command.name) + ": " + row.what);
      TunnelWorld world;
      world.giveSettings();
      auto& ne = world.networkExtension;
      // Connected first (the flag is true in every row but "not connected"), then the row's
      // situation.
      auto configuration = world.connect();
      ASSERT_TRUE(world.connected());
      int loadsBefore = ne.loads;
      switch (row.situation) {
        case Situation::LoadFails:
          ne.loadError = kLoadError;
          break;
        case Situation::Disabled:
          configuration->enabled = false;
          break;
        case Situation::Missing:
          ne.saved.clear();
          break;
        case Situation::NotConnected:
          configuration->session->currentStatus = VPNStatus::Disconnected;
          // Changing the session's status is not enough, since the manager keeps its own connected
          // flag. This access and its load make it look again.
          world.manager.access([](auto) {});
          ne.settle();
          ASSERT_FALSE(world.connected());
          // Counted again so that the load made by access is not charged to the command.
          loadsBefore = ne.loads;
          break;
        case Situation::SendFails:
          configuration->session->sendError = kSendError;
          break;
        case Situation::ProviderReplies:
          break;
      }

      Outcome outcome;
      command.call(world.manager, outcome.completion());
      // Nothing completes inside the call itself, not even in the rows that fail.
      EXPECT_EQ(outcome.calls, 0);
      ne.settle();
      EXPECT_EQ(ne.loads - loadsBefore, 1);
      if (row.situation == Situation::ProviderReplies) {
        EXPECT_EQ(outcome.calls, 0) << "completes only when the reply arrives";
        configuration->session->replyToAll();
      }
      // Moves time far ahead so that a late or repeated completion would be counted. For the
      // disabled and missing configurations this shows that the completion stays uncalled.
      world.queue.advance(3600);

      EXPECT_EQ(outcome.calls, row.calls);
      EXPECT_EQ(outcome.error, row.error);
      ASSERT_EQ(configuration->session->messages.size(), row.sent ? 1u : 0u);
      if (row.sent) {
        EXPECT_EQ(configuration->session->messages[0].bytes, command.message);
      }
      EXPECT_EQ(configuration->saves, 0) << "commands never re-enable";
      EXPECT_TRUE(ne.made.empty()) << "commands never create";
      EXPECT_EQ(world.log.entries().size(), row.logged ? 1u : 0u);
      if (row.logged) {
        EXPECT_EQ(world.log.entries()[0],
                  "[vpn] reload init The operation could not be completed. (com.tarvenix.mac "
                  "error 0.)");
      }
      // Must come last: startNow clears the load error, replaces the saved configurations and
      // makes a load of its own, which would upset the checks above.
      EXPECT_TRUE(command.stored(startNow(world))) << "stored whatever the outcome";
    }
  }
}

TEST(VPNManagerCommands, SetRuleExampleSendsThirtyTwoBytes) {
  TunnelWorld world;
  auto configuration = world.connect();
  world.manager.setRule(".*", [](auto) {});
  world.networkExtension.settle();
  ASSERT_EQ(configuration->session->messages.size(), 1u);
  EXPECT_EQ(configuration->session->messages[0].bytes, "{\"cmd\": \"setrule\", \"rules\":\".*\"}");
  EXPECT_EQ(configuration->session->messages[0].bytes.size(), 32u);
}

// All four calls are made before any load is answered, so by the time the first message goes out
// the stored force is already "second". The first message must still say "first", and an absent
// uid is sent as "(null)" rather than falling back to the earlier u1.
TEST(VPNManagerCommands, MessageIsBuiltFromTheCallsValuesNotTheProperties) {
  TunnelWorld world;
  auto configuration = world.connect();
  world.manager.setForce("first", [](auto) {});
  world.manager.setForce("second", [](auto) {});
  world.manager.setToken("a1", "u1", "t1", "d1", "v1", [](auto) {});
  world.manager.setToken("a2", std::nullopt, "t2", "d2", "v2", [](auto) {});
  world.networkExtension.settle();
  std::vector<std::string> sent;
  for (const auto& message : configuration->session->messages) sent.push_back(message.bytes);
  EXPECT_EQ(
      sent,
      (std::vector<std::string>{
          R"m({"cmd": "setforce", "state":"first"})m",
          R"m({"cmd": "setforce", "state":"second"})m",
          R"m({"cmd": "settoken", "app":"a1", "uid":"u1", "token":"t1", "device":"d1", "version":"v1"})m",
          R"m({"cmd": "settoken", "app":"a2", "uid":"(null)", "token":"t2", "device":"d2", "version":"v2"})m",
      }));
}

TEST(VPNManagerCommands, ValuesAreEscapedSoTheMessageKeepsItsMembers) {
  TunnelWorld world;
  auto configuration = world.connect();
  // A quotation mark, a backslash, a line feed, a control character and a two-byte letter. Left
  // unescaped, the quotation mark would end the ip value after its first character.
  const std::string tricky = "a\"b\\c\nd\x01\xC3\xA9";
  world.manager.setHive(tricky, "1", "h", "d", "u", "w", "x", [](auto) {});
  world.networkExtension.settle();
  ASSERT_EQ(configuration->session->messages.size(), 1u);
  auto parsed = nlohmann::json::parse(configuration->session->messages[0].bytes);
  // The command name and the seven values; a value that broke out of its string would change the
  // count or fail to parse.
  EXPECT_EQ(parsed.size(), 8u);
  EXPECT_EQ(parsed["cmd"], "sethive");
  EXPECT_EQ(parsed["ip"], tricky);
}

// The same absent value is treated in two ways: the message carries the text "(null)", while the
// options of a start fall back to "tls".
TEST(VPNManagerCommands, SetHiveWithoutDnsProtocolSendsNullTextAndStartUsesTheDefault) {
  TunnelWorld world;
  world.giveSettings();
  auto configuration = world.connect();
  world.manager.setHive("i", "p", "h", std::nullopt, "1", "2", "off", [](auto) {});
  world.networkExtension.settle();
  ASSERT_EQ(configuration->session->messages.size(), 1u);
  auto parsed = nlohmann::json::parse(configuration->session->messages[0].bytes);
  EXPECT_EQ(parsed["dnsProtocol"], "(null)");

  world.manager.start("1", [](auto) {});
  world.networkExtension.settle();
  ASSERT_EQ(configuration->session->starts.size(), 1u);
  EXPECT_EQ(configuration->session->starts[0].at("dnsProtocol"), "tls");
}

TEST(VPNManagerCommands, SetForceWhileNotConnectedReachesTheNextStart) {
  TunnelWorld world;
  world.giveSettings();
  auto configuration = world.networkExtension.addSaved("Tarvenix", true);
  Outcome outcome;
  world.manager.setForce("forced", outcome.completion());
  EXPECT_EQ(outcome.calls, 0);
  // Answers just the one load, which is enough: with no connection there is no reply to wait for,
  // so the completion runs without an error and no message is sent.
  world.networkExtension.answerLoad();
  EXPECT_EQ(outcome.calls, 1) << "right after the configuration load";
  EXPECT_FALSE(outcome.error);
  EXPECT_TRUE(configuration->session->messages.empty());

  world.manager.start("1", [](auto) {});
  world.networkExtension.settle();
  ASSERT_EQ(configuration->session->starts.size(), 1u);
  EXPECT_EQ(configuration->session->starts[0].at("force"), "forced");
}

}  // namespace
}  // namespace tvx
