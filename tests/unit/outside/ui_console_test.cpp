#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "channel/method_codec.h"
#include "command.h"
#include "console_session.h"
#include "reply_text.h"
#include "secret_mask.h"

namespace tvx::ui {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(UiCommand, CallsOfBothChannelsWithKeyValueArguments) {
  struct Case {
    const char* line;
    const char* channel;
    const char* method;
    Pairs arguments;
  };
  const Case cases[] = {
      {"print message=hello", kVpnChannel, "print", {{"message", "hello"}}},
      {"print message=\"hello there\"", kVpnChannel, "print", {{"message", "hello there"}}},
      {"print 'message=a \"b\"'", kVpnChannel, "print", {{"message", "a \"b\""}}},
      {"print message=\"say \\\"hi\\\"\"", kVpnChannel, "print", {{"message", "say \"hi\""}}},
      {"print message=", kVpnChannel, "print", {{"message", ""}}},
      {"print message=a=b", kVpnChannel, "print", {{"message", "a=b"}}},
      {"  access  ", kVpnChannel, "access", {}},
      {"on tlsMode=auto useProxy=1", kVpnChannel, "on", {{"tlsMode", "auto"}, {"useProxy", "1"}}},
      {"set_hive ip=10.0.0.1 port=443 hive=eu",
       kVpnChannel,
       "set_hive",
       {{"ip", "10.0.0.1"}, {"port", "443"}, {"hive", "eu"}}},
      {"inAppUpdate installerPath=/tmp/p.pkg",
       kUpdateChannel,
       "inAppUpdate",
       {{"installerPath", "/tmp/p.pkg"}}},
      {"call com.tarvenix.app/vpn frobnicate", kVpnChannel, "frobnicate", {}},
      {"call some/channel m k=v", "some/channel", "m", {{"k", "v"}}},
  };
  for (const auto& c : cases) {
    auto command = parseCommand(c.line);
    ASSERT_TRUE(command.ok()) << c.line << ": " << command.error();
    EXPECT_EQ(command.value().kind, Command::Kind::call) << c.line;
    EXPECT_EQ(command.value().channel, c.channel) << c.line;
    EXPECT_EQ(command.value().method, c.method) << c.line;
    EXPECT_EQ(command.value().arguments, c.arguments) << c.line;
    EXPECT_FALSE(command.value().expectation.has_value());
  }
}

TEST(UiCommand, EveryMethodOfBothChannelsHasACommand) {
  std::vector<std::string> vpn;
  std::vector<std::string> update;
  for (const auto& info : knownMethods()) {
    (std::string(info.channel) == kVpnChannel ? vpn : update).push_back(info.method);
    auto command = parseCommand(info.method);
    ASSERT_TRUE(command.ok()) << info.method;
    EXPECT_EQ(command.value().method, info.method);
  }
  EXPECT_THAT(vpn, ElementsAre("print", "access", "init", "get_tunnel_version", "get_status", "on",
                               "off", "tunnel_property", "set_hive", "set_token",
                               "set_force_routing", "set_rules"));
  EXPECT_THAT(update, ElementsAre("inAppUpdate"));
}

TEST(UiCommand, ExpectationsEventsAndConsoleCommands) {
  auto expect = [](const char* line) { return parseCommand(line).value().expectation; };
  using K = Expectation::Kind;
  EXPECT_EQ(expect("get_status => true"), (Expectation{K::isTrue, ""}));
  EXPECT_EQ(expect("get_status => false"), (Expectation{K::isFalse, ""}));
  EXPECT_EQ(expect("off => null"), (Expectation{K::null, ""}));
  EXPECT_EQ(expect("off => ok"), (Expectation{K::ok, ""}));
  EXPECT_EQ(expect("access => error xpc_connection_error"),
            (Expectation{K::error, "xpc_connection_error"}));
  EXPECT_EQ(expect("get_tunnel_version => text \"1.2 beta\""), (Expectation{K::text, "1.2 beta"}));
  EXPECT_EQ(expect("call com.tarvenix.app/vpn start => not-implemented"),
            (Expectation{K::notImplemented, ""}));
  EXPECT_EQ(parseCommand("print message=\"=>\"").value().arguments, (Pairs{{"message", "=>"}}));

  auto quit = parseCommand("quit").value();
  EXPECT_EQ(quit.kind, Command::Kind::event);
  EXPECT_EQ(quit.event, "quit");
  EXPECT_EQ(parseCommand("close-windows").value().event, "close-windows");
  auto link = parseCommand("open-url https://tarvenix.com/a?b=c").value();
  EXPECT_EQ(link.event, "open-url");
  EXPECT_EQ(link.url, "https://tarvenix.com/a?b=c");
  EXPECT_EQ(parseCommand("open-url").value().url, std::nullopt);

  auto watch = parseCommand("watch 2.5").value();
  EXPECT_EQ(watch.kind, Command::Kind::watch);
  EXPECT_TRUE(watch.flag);
  EXPECT_EQ(watch.seconds, 2.5);
  EXPECT_FALSE(parseCommand("watch off").value().flag);
  auto wait = parseCommand("wait-status false 3").value();
  EXPECT_EQ(wait.kind, Command::Kind::waitStatus);
  EXPECT_FALSE(wait.flag);
  EXPECT_EQ(wait.seconds, 3);
  EXPECT_EQ(parseCommand("!12").value().number, 12);
  EXPECT_EQ(parseCommand("help on").value().topic, "on");
  EXPECT_EQ(parseCommand("exit").value().kind, Command::Kind::exit);
}

TEST(UiCommand, RefusesWhatItCannotRunWithoutRepeatingValues) {
  const std::pair<const char*, const char*> cases[] = {
      {"frobnicate", "unknown command"},
      {"print message=\"open", "quote is not closed"},
      {"print hello", "key=value"},
      {"print =x", "key=value"},
      {"set_token token=a token=b", "given twice"},
      {"call onlychannel", "channel and a method"},
      {"quit now", "takes no arguments"},
      {"open-url a b", "one link"},
      {"help a b", "one topic"},
      {"!0", "repeats line"},
      {"!x", "repeats line"},
      {"watch -1", "SECONDS"},
      {"watch 0", "SECONDS"},
      {"wait-status maybe", "wait-status true|false"},
      {"sleep", "sleep SECONDS"},
      {"sleep 5000", "sleep SECONDS"},
      {"get_status =>", "needs what to expect"},
      {"get_status => maybe", "expect one of"},
      {"get_status => true false", "takes nothing more"},
      {"get_status => error", "exactly one word"},
      {"=> ok", "follows a call"},
      {"quit => ok", "follows only a call"},
  };
  for (const auto& [line, expected] : cases) {
    auto command = parseCommand(line);
    ASSERT_FALSE(command.ok()) << line;
    EXPECT_THAT(command.error(), HasSubstr(expected)) << line;
  }
  auto secret = parseCommand("set_token token=s3cr3t token=again");
  EXPECT_THAT(secret.error(), Not(HasSubstr("s3cr3t")));
}

TEST(UiSecretMask, MasksTokenAndUidValuesOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"set_token app=x uid=42 token=abc device=d", "set_token app=x uid=*** token=*** device=d"},
      {"set_token token=\"a b c\" version=1", "set_token token=*** version=1"},
      {"set_token TOKEN='q' Uid=7", "set_token TOKEN=*** Uid=***"},
      {"set_token \"token\"=x", "set_token \"token\"=***"},
      {"set_token token=\"unterminated and more", "set_token token=***"},
      {"print message=token=abc", "print message=token=abc"},
      {"print tokens=1 uids=2", "print tokens=1 uids=2"},
      {"  set_token   token=a\tuid=b ", "  set_token   token=***\tuid=*** "},
      {"token=abc", "token=***"},
      {"unknown command token=abc (try help)", "unknown command token=*** (try help)"},
      {"", ""},
  };
  for (const auto& [line, masked] : cases) EXPECT_EQ(maskSecrets(line), masked) << line;
}

TEST(UiReplyText, ShowsEachReplyPlainly) {
  const std::pair<Bytes, const char*> cases[] = {
      {MethodCodec::encodeSuccess(std::nullopt), "ok"},
      {MethodCodec::encodeSuccess(Value(true)), "ok: true"},
      {MethodCodec::encodeSuccess(Value("1.2.3")), "ok: \"1.2.3\""},
      {MethodCodec::encodeSuccess(Value("a\"b\n")), "ok: \"a\\\"b\\n\""},
      {MethodCodec::encodeSuccess(Value(ValueList{Value(1), Value(2.5), Value()})),
       "ok: [1, 2.5, null]"},
      {MethodCodec::encodeSuccess(
           Value(ValueMap{{Value("k"), Value(std::vector<std::uint8_t>{1})}})),
       "ok: {\"k\": <1 bytes>}"},
      {MethodCodec::encodeError({"xpc_connection_error", "Could not connect", std::nullopt}),
       "error xpc_connection_error: Could not connect"},
      {MethodCodec::encodeError({"INSTALL_FAILED", "Installer failed", Value("bad signature")}),
       "error INSTALL_FAILED: Installer failed (details: \"bad signature\")"},
      {MethodCodec::encodeError({"X", std::nullopt, std::nullopt}), "error X"},
      {Bytes{}, "not implemented"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(describeReply(bytes), text);
  EXPECT_THAT(describeReply(Bytes{7}), HasSubstr("unreadable reply (1 bytes)"));
}

// An app that answers calls from a script of replies and records what it was sent.
class ScriptedLink : public AppLink {
 public:
  std::optional<Bytes> call(const std::string& channel, const Bytes& message,
                            std::chrono::milliseconds) override {
    std::lock_guard lock(mutex);
    calls.push_back({channel, MethodCodec::decodeCall(message).value()});
    if (!open || replies.empty()) return std::nullopt;
    Bytes reply = replies.front();
    if (replies.size() > 1 || !repeatLast) replies.pop_front();
    return reply;
  }
  bool sendEvent(const std::string& name, const std::optional<std::string>& url) override {
    std::lock_guard lock(mutex);
    if (!open) return false;
    events.push_back(name + (url ? " " + *url : ""));
    if (name == "quit" && quitCloses) open = false;
    return true;
  }
  bool waitClosed(std::chrono::milliseconds) override { return !open; }
  bool isOpen() const override { return open; }

  std::mutex mutex;
  std::deque<Bytes> replies;
  bool repeatLast = false;
  std::atomic<bool> open{true};
  bool quitCloses = true;
  std::vector<std::pair<std::string, MethodCall>> calls;
  std::vector<std::string> events;
};

class UiSessionTest : public ::testing::Test {
 protected:
  UiSessionTest()
      : session(
            link,
            [this](const std::string& line) {
              std::lock_guard lock(outputMutex);
              output.push_back(line);
            },
            ConsoleSession::Settings{std::chrono::milliseconds(100),
                                     std::chrono::milliseconds(1)}) {}

  std::vector<std::string> lines() {
    std::lock_guard lock(outputMutex);
    return output;
  }

  ScriptedLink link;
  std::mutex outputMutex;
  std::vector<std::string> output;
  ConsoleSession session;
};

TEST_F(UiSessionTest, SendsTheCallAndShowsTheReply) {
  link.replies = {MethodCodec::encodeSuccess(std::nullopt)};
  EXPECT_EQ(session.runLine("set_hive ip=1.2.3.4 port=443"), ConsoleSession::Outcome::ok);
  ASSERT_EQ(link.calls.size(), 1u);
  EXPECT_EQ(link.calls[0].first, kVpnChannel);
  EXPECT_EQ(link.calls[0].second.method, "set_hive");
  EXPECT_EQ(link.calls[0].second.arguments,
            Value(ValueMap{{Value("ip"), Value("1.2.3.4")}, {Value("port"), Value("443")}}));
  EXPECT_THAT(lines(), ElementsAre("ok"));

  link.replies = {MethodCodec::encodeSuccess(std::nullopt)};
  session.runLine("off");
  EXPECT_EQ(link.calls[1].second.arguments, std::nullopt) << "no pairs: no arguments";
}

TEST_F(UiSessionTest, AStepFailsOnErrorsNotImplementedNoReplyOrAnUnmetExpectation) {
  struct Case {
    std::optional<Bytes> reply;
    const char* line;
    ConsoleSession::Outcome outcome;
  };
  using O = ConsoleSession::Outcome;
  const Case cases[] = {
      {MethodCodec::encodeSuccess(Value(true)), "get_status", O::ok},
      {MethodCodec::encodeError({"xpc_connection_error", std::nullopt, std::nullopt}), "access",
       O::failed},
      {Bytes{}, "get_status", O::failed},
      {Bytes{9}, "get_status", O::failed},
      {std::nullopt, "get_status", O::failed},
      {Bytes{}, "call com.tarvenix.app/vpn start => not-implemented", O::ok},
      {MethodCodec::encodeSuccess(Value(true)), "get_status => true", O::ok},
      {MethodCodec::encodeSuccess(Value(false)), "get_status => true", O::failed},
      {MethodCodec::encodeSuccess(Value("true")), "get_status => true", O::failed},
      {MethodCodec::encodeSuccess(std::nullopt), "off => null", O::ok},
      {MethodCodec::encodeSuccess(Value("x")), "off => null", O::failed},
      {MethodCodec::encodeSuccess(Value("x")), "off => ok", O::ok},
      {MethodCodec::encodeSuccess(Value("1.0")), "get_tunnel_version => text 1.0", O::ok},
      {MethodCodec::encodeSuccess(Value("1.1")), "get_tunnel_version => text 1.0", O::failed},
      {MethodCodec::encodeError({"TIMEOUT", std::nullopt, std::nullopt}),
       "inAppUpdate installerPath=x => error TIMEOUT", O::ok},
      {MethodCodec::encodeError({"TIMEOUT", std::nullopt, std::nullopt}),
       "inAppUpdate installerPath=x => error INSTALL_FAILED", O::failed},
      {MethodCodec::encodeSuccess(std::nullopt), "access => error x", O::failed},
  };
  for (const auto& c : cases) {
    link.replies.clear();
    if (c.reply) link.replies.push_back(*c.reply);
    EXPECT_EQ(session.runLine(c.line), c.outcome) << c.line;
  }
}

TEST_F(UiSessionTest, NeverShowsATokenOrUidBack) {
  link.replies = {MethodCodec::encodeSuccess(std::nullopt)};
  link.repeatLast = true;
  session.runLine("set_tokn token=s3cr3t uid=u1d");  // not a command: shown masked in the error
  session.runLine("set_token app=a uid=u1d token=s3cr3t");
  session.runLine("history");
  session.runLine("!1");
  for (const auto& line : lines()) {
    EXPECT_THAT(line, AllOf(Not(HasSubstr("s3cr3t")), Not(HasSubstr("u1d")))) << line;
  }
  EXPECT_THAT(lines(), Contains("1  set_token app=a uid=*** token=***"));
  EXPECT_THAT(lines(), Contains("> set_token app=a uid=*** token=***"));
  // The secret itself still reaches the app, and the history keeps it for !N.
  ASSERT_EQ(link.calls.size(), 2u);
  EXPECT_EQ(link.calls[1].second.arguments, Value(ValueMap{{Value("app"), Value("a")},
                                                           {Value("uid"), Value("u1d")},
                                                           {Value("token"), Value("s3cr3t")}}));
}

TEST_F(UiSessionTest, HistoryKeepsLinesAndRerunsThem) {
  link.replies = {MethodCodec::encodeSuccess(std::nullopt)};
  link.repeatLast = true;
  session.runLine("# a comment");
  session.runLine("");
  session.runLine("print message=one");
  session.runLine("bogus");
  session.runLine("!1");
  EXPECT_THAT(session.history(), ElementsAre("print message=one", "print message=one"));
  EXPECT_EQ(link.calls.size(), 2u);
  EXPECT_EQ(session.runLine("!9"), ConsoleSession::Outcome::failed);
}

TEST_F(UiSessionTest, EventsAreSentAndQuitWaitsForTheAppToGo) {
  EXPECT_EQ(session.runLine("reopen"), ConsoleSession::Outcome::ok);
  EXPECT_EQ(session.runLine("open-url https://tarvenix.com/x"), ConsoleSession::Outcome::ok);
  EXPECT_EQ(session.runLine("open-url"), ConsoleSession::Outcome::ok);
  EXPECT_EQ(session.runLine("quit"), ConsoleSession::Outcome::exit);
  EXPECT_THAT(link.events,
              ElementsAre("reopen", "open-url https://tarvenix.com/x", "open-url", "quit"));
  EXPECT_EQ(session.runLine("reopen"), ConsoleSession::Outcome::failed);
  EXPECT_EQ(session.runLine("get_status"), ConsoleSession::Outcome::failed);
}

TEST_F(UiSessionTest, AQuitTheAppIgnoresFails) {
  link.quitCloses = false;
  EXPECT_EQ(session.runLine("quit"), ConsoleSession::Outcome::failed);
  EXPECT_THAT(lines(), Contains("the app did not quit"));
}

TEST_F(UiSessionTest, WaitStatusAsksUntilTheAnswerComes) {
  link.replies = {MethodCodec::encodeSuccess(Value(false)),
                  MethodCodec::encodeSuccess(Value(false)),
                  MethodCodec::encodeSuccess(Value(true))};
  EXPECT_EQ(session.runLine("wait-status true 5"), ConsoleSession::Outcome::ok);
  EXPECT_EQ(link.calls.size(), 3u);

  link.replies = {Bytes{}};
  EXPECT_EQ(session.runLine("wait-status true 5"), ConsoleSession::Outcome::failed)
      << "helper mode never answers the status";

  link.replies = {MethodCodec::encodeSuccess(Value(false))};
  link.repeatLast = true;
  EXPECT_EQ(session.runLine("wait-status true 0"), ConsoleSession::Outcome::failed);
}

TEST_F(UiSessionTest, WatchShowsTheStatusWhenItChanges) {
  link.replies = {MethodCodec::encodeSuccess(Value(false)),
                  MethodCodec::encodeSuccess(Value(false)),
                  MethodCodec::encodeSuccess(Value(true))};
  link.repeatLast = true;
  session.runLine("watch 0.1");
  for (int i = 0; i < 2000; ++i) {
    auto shown = lines();
    if (std::count(shown.begin(), shown.end(), "status: ok: true") > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  session.runLine("watch off");
  auto shown = lines();
  EXPECT_EQ(std::count(shown.begin(), shown.end(), "status: ok: false"), 1);
  EXPECT_EQ(std::count(shown.begin(), shown.end(), "status: ok: true"), 1);
}

TEST_F(UiSessionTest, ShowsLinksPushedByTheDeepLinkPlugin) {
  Bytes reply = session.handleIncoming(
      kDeepLinkChannel, MethodCodec::encodeCall({"link", Value("https://tarvenix.com/in")}));
  EXPECT_EQ(reply, MethodCodec::encodeSuccess(std::nullopt));
  EXPECT_THAT(lines(), Contains("link: https://tarvenix.com/in"));
  EXPECT_EQ(session.handleIncoming("other/channel", MethodCodec::encodeCall({"x", std::nullopt})),
            Bytes{});
  EXPECT_EQ(session.handleIncoming(kDeepLinkChannel, Bytes{1, 2}), Bytes{});
}

TEST_F(UiSessionTest, HelpListsEveryMethodWithItsKeys) {
  session.runLine("help");
  auto shown = lines();
  for (const auto& info : knownMethods()) {
    bool found = false;
    for (const auto& line : shown)
      found = found || line.rfind(std::string("  ") + info.method, 0) == 0;
    EXPECT_TRUE(found) << info.method;
  }
  EXPECT_THAT(shown,
              Contains(HasSubstr("set_token app=... uid=... token=... device=... version=...")));
}

}  // namespace
}  // namespace tvx::ui
