/*
 * Checks the console from the text of a line to what the app receives and what the person sees.
 * Free functions such as parseCommand, maskSecrets, callWarnings and timingNote are run over
 * tables of inputs, each row holding a line and what must come of it. Whole sessions run in the
 * UiSessionTest fixture, where a ConsoleSession sends its calls to a ScriptedLink that records
 * them and answers from a queue, while the session's output collects in a list of shown lines.
 * Time in these sessions is a fake clock that moves by the scripted delays, so a five-second
 * answer takes no real time. The lists of shown lines and of recorded calls are shared with other
 * threads, hence the mutexes and condition variables. The last tests write support reports and
 * transcripts into temporary directories and read the files back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "channel/method_codec.h"
#include "channel/update_channel_contract.h"
#include "channel/vpn_channel_contract.h"
#include "fakes/temp_dir.h"
#include "ui_console/call_warnings.h"
#include "ui_console/command.h"
#include "ui_console/completion.h"
#include "ui_console/console_commands.h"
#include "ui_console/console_session.h"
#include "ui_console/help_text.h"
#include "ui_console/known_secrets.h"
#include "ui_console/reply_text.h"
#include "ui_console/secret_mask.h"
#include "ui_console/support_report.h"
#include "ui_console/transcript.h"
#include "ui_console/tunnel_record.h"

namespace tvx::ui {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;

// Kept as std::string so that table rows can hold a reference to them and they compare directly
// with the channel of a parsed call.
const std::string kVpnChannel(vpn_channel::kName);
const std::string kUpdateChannel(update_channel::kName);

// The call a line parses to (a failure when it parses to something else).
CallCommand callOf(const std::string& line) {
  // Parsing can fail in two ways here, and both are reported with the line itself, because one
  // helper serves many table rows.
  auto command = parseCommand(line);
  if (!command.ok()) {
    // ADD_FAILURE records the failure and lets the function go on. The ASSERT macros cannot be
    // used here, since they return without a value and this function has to return one.
    ADD_FAILURE() << line << ": " << command.error();
    return {};
  }
  // get_if gives null when the variant holds another kind of command. The caller then gets an
  // empty CallCommand, so its own comparisons run on a valid object and fail visibly instead of
  // following a null pointer.
  const auto* call = std::get_if<CallCommand>(&command.value());
  if (call == nullptr) ADD_FAILURE() << line << " is not a call";
  return call != nullptr ? *call : CallCommand{};
}

// The console command of kind T a line parses to.
template <typename T>
T commandOf(const std::string& line) {
  // Works as callOf does, but the kind is chosen by the template argument. T must be one of the
  // variant's alternatives and default constructible, for the value returned after a failure.
  auto command = parseCommand(line);
  if (!command.ok()) {
    ADD_FAILURE() << line << ": " << command.error();
    return {};
  }
  const auto* found = std::get_if<T>(&command.value());
  if (found == nullptr) ADD_FAILURE() << line << " parsed to another command";
  return found != nullptr ? *found : T{};
}

// Each row gives a line, the channel it must be sent to, the method, and the pairs in the order
// typed. A bare method name finds its channel by itself, while "call CHANNEL METHOD" names both
// and accepts a method or channel the console has no entry for. The first "=" splits a pair, so
// message=a=b has the value "a=b".
TEST(UiCommand, CallsOfBothChannelsWithKeyValueArguments) {
  struct Case {
    const char* line;
    // A reference, so whatever a row names has to outlive the table: the two constants above, or
    // the local string declared just before the rows.
    const std::string& channel;
    const char* method;
    Pairs arguments;
  };
  const std::string some = "some/channel";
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
      // A pair typed with blanks around "=" is still the pair.
      {"set_token uid = u1 token= t1 app =a",
       kVpnChannel,
       "set_token",
       {{"uid", "u1"}, {"token", "t1"}, {"app", "a"}}},
      {"print message= \"hello there\"", kVpnChannel, "print", {{"message", "hello there"}}},
      {"on useProxy= tlsMode=1", kVpnChannel, "on", {{"useProxy", ""}, {"tlsMode", "1"}}},
      {"print message =", kVpnChannel, "print", {{"message", ""}}},
      {"call some/channel m k=v", some, "m", {{"k", "v"}}},
  };
  for (const auto& c : cases) {
    CallCommand call = callOf(c.line);
    EXPECT_EQ(call.channel, c.channel) << c.line;
    EXPECT_EQ(call.method, c.method) << c.line;
    EXPECT_EQ(call.arguments, c.arguments) << c.line;
    // No row contains "=>", so a parser that invents an expectation is caught here.
    EXPECT_FALSE(call.expectation.has_value());
  }
}

// Walks the channels' method table and types each name alone. The parsed call must carry the same
// name and the channel the table gives, so a method added to the table without a command for it
// fails in the loop.
TEST(UiCommand, EveryMethodOfBothChannelsHasACommand) {
  std::vector<std::string> vpn;
  std::vector<std::string> update;
  for (const auto& method : channelMethods()) {
    std::string name(method.name());
    (method.channel == kVpnChannel ? vpn : update).push_back(name);
    EXPECT_EQ(callOf(name).method, name);
    EXPECT_EQ(callOf(name).channel, method.channel);
  }
  // ElementsAre checks both content and order, so adding, removing or moving a method in the table
  // needs the same change here.
  EXPECT_THAT(vpn, ElementsAre("print", "access", "init", "get_tunnel_version", "get_status", "on",
                               "off", "tunnel_property", "set_hive", "set_token",
                               "set_force_routing", "set_rules"));
  EXPECT_THAT(update, ElementsAre("inAppUpdate"));
}

TEST(UiCommand, ExpectationsEventsAndConsoleCommands) {
  // The lambda's return type is deduced as a plain value, so the expectation is copied out before
  // the temporary CallCommand it belongs to is destroyed.
  auto expect = [](const char* line) { return callOf(line).expectation; };
  using K = Expectation::Kind;
  EXPECT_EQ(expect("get_status => true"), (Expectation{K::isTrue, ""}));
  EXPECT_EQ(expect("get_status => false"), (Expectation{K::isFalse, ""}));
  EXPECT_EQ(expect("off => null"), (Expectation{K::null, ""}));
  EXPECT_EQ(expect("off => ok"), (Expectation{K::ok, ""}));
  EXPECT_EQ(expect("access => error xpc_connection_error"),
            (Expectation{K::error, "xpc_connection_error"}));
  // The quotes make "1.2 beta" one word and are not part of the expected text.
  EXPECT_EQ(expect("get_tunnel_version => text \"1.2 beta\""), (Expectation{K::text, "1.2 beta"}));
  EXPECT_EQ(expect("call com.tarvenix.app/vpn start => not-implemented"),
            (Expectation{K::notImplemented, ""}));
  // An arrow inside quotes is part of the value. If it were split off, this print would have an
  // empty message and an expectation with nothing in it.
  EXPECT_EQ(callOf("print message=\"=>\"").arguments, (Pairs{{"message", "=>"}}));

  EXPECT_EQ(commandOf<EventCommand>("quit"), (EventCommand{"quit", std::nullopt}));
  EXPECT_EQ(commandOf<EventCommand>("close-windows").name, "close-windows");
  // The link's own "?" and "=" are left alone: the argument of open-url is one word and is not
  // split into a key and a value.
  EXPECT_EQ(commandOf<EventCommand>("open-url https://tarvenix.com/a?b=c"),
            (EventCommand{"open-url", "https://tarvenix.com/a?b=c"}));
  // A missing link is allowed and stays distinct from an empty one: the url is nullopt.
  EXPECT_EQ(commandOf<EventCommand>("open-url").url, std::nullopt);

  EXPECT_EQ(commandOf<WatchCommand>("watch 2.5"), (WatchCommand{true, 2.5}));
  EXPECT_FALSE(commandOf<WatchCommand>("watch off").on);
  EXPECT_EQ(commandOf<WaitStatusCommand>("wait-status false 3"), (WaitStatusCommand{false, 3}));
  EXPECT_EQ(commandOf<RerunCommand>("!12").number, 12);
  EXPECT_EQ(commandOf<HelpCommand>("help on").topic, "on");
  // The result is not used. The check is inside commandOf, which fails the test when the line
  // parses to another kind.
  commandOf<ExitCommand>("exit");
  commandOf<StatusCommand>("status");
  EXPECT_EQ(commandOf<ReportCommand>("report").file, "");
  EXPECT_EQ(commandOf<ReportCommand>("report /tmp/r.tar").file, "/tmp/r.tar");
  commandOf<HistoryCommand>("history");
}

// Each row pairs a line with a piece of the error it must give. Some rows mark a limit: "sleep
// 5000" is refused here while other tests run "sleep 3600" and "sleep 0", and "watch 0" is refused
// although "wait-status true 0" is accepted elsewhere.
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
      {"status now", "takes no arguments"},
      {"report a b", "report [FILE]"},
      {"set_token token SECRET", "key=value"},
      // The nearest command, as the nearest key.
      {"set_hvie ip=1", "unknown command set_hvie (did you mean set_hive?)"},
      {"stauts", "(did you mean status?)"},
      {"xyzzy", "unknown command xyzzy (try help)"},
      // The word that is not a pair is named, with how to quote.
      {"print message=hello there",
       "there is not key=value: a value with blanks goes in quotes (message=\"hello there\")"},
  };
  for (const auto& [line, expected] : cases) {
    auto command = parseCommand(line);
    // Asserted, not just expected, because error() is read on the next line and has a meaning only
    // for a command that failed to parse.
    ASSERT_FALSE(command.ok()) << line;
    EXPECT_THAT(command.error(), HasSubstr(expected)) << line;
  }
  // Lines in which a secret stands where the parser objects to it. The error may quote such a
  // word, so what matters is the text after maskSecrets, which is what a person would be shown.
  for (const char* line : {"set_token token=s3cr3t token=again", "token=s3cr3t",
                           "set_token token s3cr3t", "uid:s3cr3t"}) {
    auto secret = parseCommand(line);
    ASSERT_FALSE(secret.ok()) << line;
    EXPECT_THAT(maskSecrets(secret.error()), Not(HasSubstr("s3cr3t"))) << line;
  }
  // Here the error is looked at without masking: a pair typed where a command belongs must not be
  // repeated with its value even in the parser's raw text.
  EXPECT_THAT(parseCommand("token=s3cr3t").error(), Not(HasSubstr("s3cr3t")));
}

// The key decides what is hidden. It matches in either case, quoted or not, followed by "=", ":"
// or just a blank, and also when slightly misspelt, as tokne and udi are. Longer words such as
// tokenizer and guide are left alone. In message=token=abc the first "=" makes the key message, so
// nothing is masked, while a pair inside a quoted message is. An arrow after "token=" is not taken
// for its value.
TEST(UiSecretMask, MasksTokenAndUidValuesOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"set_token app=x uid=42 token=abc device=d", "set_token app=x uid=*** token=*** device=d"},
      {"set_token token=\"a b c\" version=1", "set_token token=*** version=1"},
      {"set_token TOKEN='q' Uid=7", "set_token TOKEN=*** Uid=***"},
      {"set_token \"token\"=x", "set_token \"token\"=***"},
      // A quoted key with a quoted value that holds blanks: masked whole.
      {"set_token \"uid\"=\"A B\" app=a", "set_token \"uid\"=*** app=a"},
      {"set_token 'token'='x y z'", "set_token 'token'=***"},
      {"set_token \"token\" \"A B\" app=a", "set_token \"token\" *** app=a"},
      {"set_token \"uid\" = 'A B'", "set_token \"uid\" = ***"},
      {"print \"message=a=b\"=\"c d\"", "print \"message=a=b\"=\"c d\""},
      {"set_token \"token=abc", "set_token \"token=***"},
      {"set_token token=\"unterminated and more", "set_token token=***"},
      {"print message=token=abc", "print message=token=abc"},
      {"print tokenizer=1 guide=2", "print tokenizer=1 guide=2"},
      // Every way a person types the pair.
      {"set_token uid = SECRET", "set_token uid = ***"},
      {"set_token token= SECRET app=a", "set_token token= *** app=a"},
      {"set_token token =SECRET app=a", "set_token token =*** app=a"},
      {"set_token uid : SECRET", "set_token uid : ***"},
      {"set_token uid:SECRET", "set_token uid:***"},
      {"set_token token SECRET device=d", "set_token token *** device=d"},
      {"set_token Token = 'a b' version=1", "set_token Token = *** version=1"},
      {"set_token tokne=SECRET udi=SECRET2", "set_token tokne=*** udi=***"},
      {"set_token tokens=SECRET", "set_token tokens=***"},
      {"open-url https://t.example/in?token=SECRET&x=1#f",
       "open-url https://t.example/in?token=***&x=1#f"},
      {"link: https://t.example/in?a=1&UID=SECRET", "link: https://t.example/in?a=1&UID=***"},
      {R"({"cmd":"settoken","uid":"SECRET","token" : "SECRET2"})",
       R"({"cmd":"settoken","uid":"***","token" : "***"})"},
      {R"({"uid":"<redacted>"})", R"({"uid":"<redacted>"})"},
      {"get_status => true", "get_status => true"},
      {"print message=\"the uid=42 and token: abc\" x=1",
       "print message=\"the uid=*** and token: ***\" x=1"},
      {"print 'message=a token b'", "print 'message=a token ***'"},
      {"set_token token= => ok", "set_token token= => ok"},
      {"  set_token   token=a\tuid=b ", "  set_token   token=***\tuid=*** "},
      {"token=abc", "token=***"},
      {"unknown command token=abc (try help)", "unknown command token=*** (try help)"},
      {"", ""},
  };
  for (const auto& [line, masked] : cases) EXPECT_EQ(maskSecrets(line), masked) << line;
}

// Each row encodes a reply as the app would send it and compares the whole line shown. Text is put
// in quotes with its own quotes and newlines escaped, so "1" and 1 can be told apart. An empty
// reply is how a channel says "not implemented", which is different from a success that carries no
// value.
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
  // A single byte 7 is no valid envelope. It has to be reported with its size, not mistaken for
  // the empty reply above.
  EXPECT_THAT(describeReply(Bytes{7}), HasSubstr("unreadable reply (1 bytes)"));
}

// An app that answers calls from a script of replies, each after a delay on the session's fake
// clock, and records what it was sent. A call with no scripted reply waits until it is
// interrupted (or the patience passes, at once).
class ScriptedLink : public AppLink {
 public:
  // One scripted answer. The delay is not slept: call() adds it to the fake clock, where the
  // session sees it as time the app took.
  struct Reply {
    Bytes bytes;
    std::chrono::milliseconds delay{0};
  };

  // Outcomes are tried in a fixed order: a closed link first, then an empty script, then the next
  // reply. The patience parameter is unnamed because this link does not measure it; without a
  // reply it reports noReply at once.
  CallResult call(const std::string& channel, const Bytes& message, std::chrono::milliseconds,
                  const Interrupted& interrupted) override {
    std::unique_lock lock(mutex);
    // Recorded before the link is found open or closed, so calls also counts attempts made after
    // the app has gone. value() relies on the session having sent a message that decodes.
    calls.push_back({channel, MethodCodec::decodeCall(message).value()});
    if (!open) return CallResult::of(CallResult::Kind::closed);
    if (replies.empty()) {
      if (!holdUnanswered) return CallResult::of(CallResult::Kind::noReply);
      // The count is raised under the mutex and announced, which is what releases
      // awaitWaitingCall. One condition variable serves both sides, so notify_all is used:
      // notify_one might wake the wrong one.
      ++waiting;
      changed.notify_all();
      // The wait gives up the mutex while asleep, so that wakeWaiters can take it. Waking alone
      // does not end the wait: interrupted() must also answer true.
      changed.wait(lock, [&] { return interrupted && interrupted(); });
      --waiting;
      return CallResult::of(CallResult::Kind::interrupted);
    }
    Reply reply = replies.front();
    // With repeatLast the final reply stays in the queue and answers further calls. With replies
    // {false, false, true} the first two are removed and the third is then given again and again.
    if (replies.size() > 1 || !repeatLast) replies.pop_front();
    // The session reads this clock around the call, so a delay of 5000 ms appears to it as an
    // answer after 5.0 s.
    clock += reply.delay;
    CallResult result = CallResult::of(CallResult::Kind::replied);
    result.reply = reply.bytes;
    return result;
  }
  bool sendEvent(const std::string& name, const std::optional<std::string>& url) override {
    std::lock_guard lock(mutex);
    if (!open) return false;
    events.push_back(name + (url ? " " + *url : ""));
    // Stands for an app that leaves as soon as it is asked. Tests of an app that ignores the
    // request clear quitCloses, and the link then stays open.
    if (name == "quit" && quitCloses) open = false;
    return true;
  }
  // Answers at once from the current state, without spending the given time, so an app that does
  // not quit costs the test no wait.
  bool waitClosed(std::chrono::milliseconds, const Interrupted&) override { return !open; }
  void wakeWaiters() override {
    // The lock matters although nothing is changed here. Without it the notification could fall
    // between a call's test of interrupted() and its going to sleep, and would be lost.
    std::lock_guard lock(mutex);
    changed.notify_all();
  }
  bool isOpen() const override { return open; }

  // Replies without delay.
  void answer(std::initializer_list<Bytes> bytes) {
    // Drops whatever is left of an earlier script. repeatLast is not touched, so once set it also
    // applies to the new replies.
    replies.clear();
    for (const auto& b : bytes) replies.push_back({b, std::chrono::milliseconds(0)});
  }
  // Blocks until a call waits for an answer that is not scripted.
  void awaitWaitingCall() {
    std::unique_lock lock(mutex);
    // waiting is raised under the same mutex that call() gives up only by going to sleep, so when
    // this returns the call has really begun its wait.
    changed.wait(lock, [&] { return waiting > 0; });
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Reply> replies;
  // Needed when the number of calls is not fixed, as with polling, or when several lines are to
  // get the same answer.
  bool repeatLast = false;
  // Off, an empty script means noReply at once; on, it makes the call block until it is
  // interrupted.
  bool holdUnanswered = false;
  int waiting = 0;
  // Atomic because isOpen and waitClosed read it without taking the mutex, while sendEvent may be
  // changing it on another thread.
  std::atomic<bool> open{true};
  bool quitCloses = true;
  std::vector<std::pair<std::string, MethodCall>> calls;
  std::vector<std::string> events;
  // The session's clock: moves only by the replies' delays.
  std::chrono::steady_clock::time_point clock{};
};

// Gives a test a session joined to a ScriptedLink, with its output kept line by line in shown.
// Tests script replies on link, feed lines to session.runLine, then compare the outcome, lines()
// and link.calls. Helpers that touch shown take outputMutex, because a watch or an interrupted
// call writes from another thread.
class UiSessionTest : public ::testing::Test {
 protected:
  UiSessionTest() : session(link, output(), settings()) {}

  ConsoleSession::Output output() {
    // The callback holds a pointer to the fixture, so it may be used only while the fixture lives.
    // Further sessions made by a test write to the same list.
    return [this](const std::string& line) {
      {
        // The lock is held just for the append and released before the notification, so a woken
        // waiter does not run straight into a mutex still held.
        std::lock_guard lock(outputMutex);
        shown.push_back(line);
      }
      outputChanged.notify_all();
    };
  }
  // Waits (at most 20 s, so that a broken test ends) until a shown line matches.
  template <typename Matcher>
  bool waitForLine(Matcher matcher) {
    std::unique_lock lock(outputMutex);
    // The condition is tested before sleeping and over the whole list, so a line that was shown
    // before the call counts as well. The result is false when the time runs out.
    return outputChanged.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::any_of(shown.begin(), shown.end(), [&](const std::string& line) {
        return ::testing::Matches(matcher)(line);
      });
    });
  }
  ConsoleSession::Settings settings(bool strict = false) {
    ConsoleSession::Settings settings;
    settings.patience = std::chrono::milliseconds(100);
    // Polling commands such as wait-status pause this long between questions; a millisecond keeps
    // tests with several questions quick.
    settings.pollInterval = std::chrono::milliseconds(1);
    settings.strict = strict;
    // Replaces the real clock with the link's. Elapsed times then depend only on the scripted
    // delays, which lets tests put an answer exactly on a limit.
    settings.now = [this] { return link.clock; };
    return settings;
  }

  std::vector<std::string> lines() {
    // Returns a copy made under the lock, so a test can walk it while another thread goes on
    // adding lines.
    std::lock_guard lock(outputMutex);
    return shown;
  }
  void clearLines() {
    // Lets a later check see only newer lines. Without it Contains could be met by a line from an
    // earlier step, and ElementsAre would count the old ones too.
    std::lock_guard lock(outputMutex);
    shown.clear();
  }

  ScriptedLink link;
  std::mutex outputMutex;
  std::condition_variable outputChanged;
  std::vector<std::string> shown;
  // Declared last on purpose of order: members are built from top to bottom and destroyed in
  // reverse. The session takes link and callbacks that use the mutex and the list, so these must
  // exist before it and still be there while it is torn down.
  ConsoleSession session;
};

TEST_F(UiSessionTest, SendsTheCallAndShowsTheReply) {
  link.answer({MethodCodec::encodeSuccess(std::nullopt)});
  EXPECT_EQ(session.runLine("set_rules rules=.*"), ConsoleSession::Outcome::ok);
  // Asserted because the next lines index into calls, and reading element 0 of an empty vector is
  // undefined.
  ASSERT_EQ(link.calls.size(), 1u);
  EXPECT_EQ(link.calls[0].first, kVpnChannel);
  EXPECT_EQ(link.calls[0].second.method, "set_rules");
  EXPECT_EQ(link.calls[0].second.arguments, Value(ValueMap{{Value("rules"), Value(".*")}}));
  // ElementsAre with one element also says that nothing else was shown: no warning and no word
  // about the tunnel.
  EXPECT_THAT(lines(), ElementsAre("ok"));

  link.answer({MethodCodec::encodeSuccess(std::nullopt)});
  session.runLine("off");
  // A call without pairs carries no arguments value at all, which differs from a call with an
  // empty map.
  EXPECT_EQ(link.calls[1].second.arguments, std::nullopt) << "no pairs: no arguments";
}

TEST_F(UiSessionTest, AStepFailsOnErrorsNotImplementedNoReplyOrAnUnmetExpectation) {
  struct Case {
    // Three forms of silence are kept apart: nullopt leaves the script empty, so the link reports
    // noReply; Bytes{} is a reply that says not implemented; Bytes{9} is a reply that cannot be
    // decoded.
    std::optional<Bytes> reply;
    const char* line;
    ConsoleSession::Outcome outcome;
  };
  using O = ConsoleSession::Outcome;
  // Without an expectation, a success passes and the rest fails. With one, only the match counts,
  // so an error or a "not implemented" can be the passing result. The comparison is strict about
  // type: the text "true" does not meet "=> true". "=> ok" takes a success with whatever value,
  // while "=> null" wants none.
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
    // Empties the script, so that a reply the previous row did not consume cannot answer this one.
    link.replies.clear();
    if (c.reply) link.replies.push_back({*c.reply, std::chrono::milliseconds(0)});
    EXPECT_EQ(session.runLine(c.line), c.outcome) << c.line;
  }
}

TEST_F(UiSessionTest, NeverShowsATokenOrUidBack) {
  link.answer({MethodCodec::encodeSuccess(std::nullopt)});
  link.repeatLast = true;
  session.runLine("set_tokn token=s3cr3t uid=u1d");  // not a command: shown masked in the error
  session.runLine("set_token app=a uid=u1d token=s3cr3t");
  session.runLine("history");
  // The stored line has masks in place of the values and no question can be asked yet, so the
  // repeat is refused. That is why one call, not two, is counted further down.
  session.runLine("!1");
  for (const auto& line : lines()) {
    EXPECT_THAT(line, AllOf(Not(HasSubstr("s3cr3t")), Not(HasSubstr("u1d")))) << line;
  }
  EXPECT_THAT(lines(), Contains("1  set_token app=a uid=*** token=***"));
  // A repeated line is first echoed after "> ", and the echo has to be masked like the history
  // listing.
  EXPECT_THAT(lines(), Contains("> set_token app=a uid=*** token=***"));
  // The secret itself reaches the app; the history keeps none, so !N cannot send it again
  // where nobody can be asked for it.
  EXPECT_THAT(session.history(), Contains("set_token app=a uid=*** token=***"));
  ASSERT_EQ(link.calls.size(), 1u);
  EXPECT_EQ(link.calls[0].second.arguments, Value(ValueMap{{Value("app"), Value("a")},
                                                           {Value("uid"), Value("u1d")},
                                                           {Value("token"), Value("s3cr3t")}}));
  EXPECT_THAT(lines(), Contains(HasSubstr("not sent: the history keeps no uid")));

  // Where the person can be asked, !N asks for them again, as a line recalled with the arrow.
  std::vector<std::string> asked;
  session.setAskSecret([&](const std::string& prompt) -> std::optional<std::string> {
    asked.push_back(prompt);
    // rfind with position 0 can match only at the start, so this is a test for a prompt that
    // begins with "uid".
    return prompt.rfind("uid", 0) == 0 ? "u-again" : "t-again";
  });
  EXPECT_EQ(session.runLine("!1"), ConsoleSession::Outcome::ok);
  // One question per missing value, uid before token, in a fixed order that a person can rely on.
  EXPECT_THAT(asked, ElementsAre("uid (not shown): ", "token (not shown): "));
  ASSERT_EQ(link.calls.size(), 2u);
  // What was not secret, here app, comes from the stored line; the two masks are replaced by the
  // answers and are not sent as text.
  EXPECT_EQ(link.calls[1].second.arguments, Value(ValueMap{{Value("app"), Value("a")},
                                                           {Value("uid"), Value("u-again")},
                                                           {Value("token"), Value("t-again")}}));
}

TEST_F(UiSessionTest, HistoryKeepsLinesAndRerunsThem) {
  link.answer({MethodCodec::encodeSuccess(std::nullopt)});
  link.repeatLast = true;
  session.runLine("# a comment");
  session.runLine("");
  session.runLine("print message=one");
  session.runLine("bogus");
  session.runLine("!1");
  // Comments, blank lines and lines that do not parse are left out, so the print is number 1.
  // Repeating it stores the line it stands for, not "!1", so a repeat can itself be repeated.
  EXPECT_THAT(session.history(), ElementsAre("print message=one", "print message=one"));
  EXPECT_EQ(link.calls.size(), 2u);
  // The history holds two lines, so 9 is beyond its end and must fail without a call.
  EXPECT_EQ(session.runLine("!9"), ConsoleSession::Outcome::failed);
}

TEST_F(UiSessionTest, EventsAreSentAndQuitWaitsForTheAppToGo) {
  EXPECT_EQ(session.runLine("reopen"), ConsoleSession::Outcome::ok);
  EXPECT_EQ(session.runLine("open-url https://tarvenix.com/x"), ConsoleSession::Outcome::ok);
  EXPECT_EQ(session.runLine("open-url"), ConsoleSession::Outcome::ok);
  // The outcome is exit because the link closes on this event, which waitClosed then confirms.
  EXPECT_EQ(session.runLine("quit"), ConsoleSession::Outcome::exit);
  EXPECT_THAT(link.events,
              ElementsAre("reopen", "open-url https://tarvenix.com/x", "open-url", "quit"));
  // After the quit the link is closed: sendEvent returns false and call() reports closed, and both
  // must come out as failures, not as another exit.
  EXPECT_EQ(session.runLine("reopen"), ConsoleSession::Outcome::failed);
  EXPECT_EQ(session.runLine("get_status"), ConsoleSession::Outcome::failed);
}

TEST_F(UiSessionTest, AQuitTheAppIgnoresFails) {
  // The event is still accepted and recorded, but the link stays open, so waitClosed answers false
  // and the console must not claim that the app has gone.
  link.quitCloses = false;
  EXPECT_EQ(session.runLine("quit"), ConsoleSession::Outcome::failed);
  EXPECT_THAT(lines(), Contains("the app did not quit"));
}

TEST_F(UiSessionTest, WaitStatusAsksUntilTheAnswerComes) {
  link.answer({MethodCodec::encodeSuccess(Value(false)), MethodCodec::encodeSuccess(Value(false)),
               MethodCodec::encodeSuccess(Value(true))});
  EXPECT_EQ(session.runLine("wait-status true 5"), ConsoleSession::Outcome::ok);
  // Exactly three questions: two answered false, and the third, answered true, ends the wait with
  // no further call.
  EXPECT_EQ(link.calls.size(), 3u);

  link.answer({Bytes{}});
  EXPECT_EQ(session.runLine("wait-status true 5"), ConsoleSession::Outcome::failed)
      << "helper mode never answers the status";

  link.answer({MethodCodec::encodeSuccess(Value(false))});
  link.repeatLast = true;
  // The replies have no delay, so the fake clock stands still and a longer limit would not be
  // reached. With a limit of 0 the wait is over after a false answer and fails.
  EXPECT_EQ(session.runLine("wait-status true 0"), ConsoleSession::Outcome::failed);
}

// A false that came at get_status' time limit says nothing of the tunnel: wait-status asks on.
TEST_F(UiSessionTest, WaitStatusTakesNoFalseOfTheTimeLimit) {
  // At 1000 ms a false is the time limit's own answer and is passed over; at 999 ms it is the
  // tunnel's. Together they take 1999 ms, well within the 5 s allowed, so the second answer
  // decides.
  link.replies = {{MethodCodec::encodeSuccess(Value(false)), std::chrono::milliseconds(1000)},
                  {MethodCodec::encodeSuccess(Value(false)), std::chrono::milliseconds(999)}};
  EXPECT_EQ(session.runLine("wait-status false 5"), ConsoleSession::Outcome::ok);
  EXPECT_EQ(link.calls.size(), 2u);
}

TEST_F(UiSessionTest, WatchShowsTheTunnelsChangesWithTheirTime) {
  // Two equal answers and then a change. The first false must be shown once as the starting state,
  // the second must add nothing, and the repeated true must be shown once.
  link.answer({MethodCodec::encodeSuccess(Value(false)), MethodCodec::encodeSuccess(Value(false)),
               MethodCodec::encodeSuccess(Value(true))});
  link.repeatLast = true;
  session.runLine("watch 0.1");
  // The watch runs beside the test, so its line arrives at some later moment and has to be waited
  // for.
  EXPECT_TRUE(waitForLine(HasSubstr("tunnel connected")));
  // Stopped before the lines are copied, so the counts below are taken from a finished watch.
  session.runLine("watch off");
  auto seen = lines();
  // Counts lines containing a text. "tunnel connected" is not part of "tunnel disconnected",
  // because the word after the blank differs, so the two counts stay separate.
  auto count = [&](const char* text) {
    return std::count_if(seen.begin(), seen.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    });
  };
  EXPECT_EQ(count("tunnel disconnected"), 1);
  EXPECT_EQ(count("tunnel connected"), 1);
  EXPECT_THAT(seen, Contains(MatchesRegex("[0-2][0-9]:[0-5][0-9]:[0-5][0-9] tunnel connected "
                                          "\\(get_status at .*\\)")));
}

TEST_F(UiSessionTest, WatchStopsInHelperModeWithAReason) {
  // An empty reply to get_status means the method is not implemented, which the console takes as
  // the sign of helper mode.
  link.answer({Bytes{}});
  link.repeatLast = true;
  session.runLine("watch 0.1");
  EXPECT_TRUE(waitForLine(HasSubstr("not implemented in helper mode")));
  session.runLine("watch off");
  // The watch also leaves what it learned in the session's record, so that later commands know the
  // mode.
  EXPECT_EQ(session.record().mode(), TunnelMode::helper);
}

TEST_F(UiSessionTest, ShowsLinksPushedByTheDeepLinkPlugin) {
  // Plays the app's side: a call comes in from the deep link channel. The session shows the link
  // and must answer with an empty success.
  Bytes reply = session.handleIncoming(
      kDeepLinkChannel, MethodCodec::encodeCall({"link", Value("https://tarvenix.com/in")}));
  EXPECT_EQ(reply, MethodCodec::encodeSuccess(std::nullopt));
  EXPECT_THAT(lines(), Contains("link: https://tarvenix.com/in"));
  // A channel the console does not serve gets the empty reply, the same "not implemented" that the
  // app itself would give. The undecodable message further down gets it as well, instead of an
  // exception.
  EXPECT_EQ(session.handleIncoming("other/channel", MethodCodec::encodeCall({"x", std::nullopt})),
            Bytes{});
  EXPECT_EQ(session.handleIncoming(kDeepLinkChannel, Bytes{1, 2}), Bytes{});
}

TEST_F(UiSessionTest, HelpListsEveryMethodWithItsKeys) {
  session.runLine("help");
  auto shown = lines();
  for (const auto& method : channelMethods()) {
    bool found = false;
    for (const auto& line : shown) {
      // Looks for a line that starts with two blanks and the method's name. The position 0 is
      // needed: a name such as "on" also occurs inside many other words of the help.
      found = found || line.rfind("  " + std::string(method.name()), 0) == 0;
    }
    EXPECT_TRUE(found) << method.name();
  }
  EXPECT_THAT(shown,
              Contains(HasSubstr("set_token app=... uid=... token=... device=... version=...")));
}

// Each row gives a call and pieces of text that must appear among its warnings; an empty list
// means there must be no warning. The rows cover missing keys, keys the method does not read,
// values that mean something other than they seem to, and unknown methods or channels. A wrong key
// can cause two warnings: UID is reported as not read, and uid as missing.
TEST(UiCallWarnings, SaysWhereTheAppWillNotDoWhatWasMeant) {
  struct Case {
    const char* line;
    std::vector<const char*> said;  // each in some warning; none at all when empty
  };
  const Case cases[] = {
      {"set_token app=a uid=u token=t device=d version=1", {}},
      {"set_token app=a token=t device=d version=1",
       {"nothing will reach the tunnel: uid is missing"}},
      {"set_token UID=u app=a token=t device=d version=1",
       {"set_token does not read the key UID: the app ignores it (did you mean uid?)",
        "uid is missing"}},
      {"set_hive ip=1 port=2", {"nothing will reach the tunnel: hive is missing"}},
      {"set_hive", {"ip, port and hive are missing"}},
      {"set_hive ip=1 port=2 hive=h ipv6enable=on", {"(did you mean ipv6Enable?)"}},
      {"set_force_routing", {"state is missing"}},
      {"set_rules rules=", {}},  // an empty value is a value
      {"set_rules", {"rules is missing"}},
      {"on useProxy=false", {"useProxy=false switches it on"}},
      {"on useProxy=0", {"useProxy=0 switches it on"}},
      {"on useProxy=OFF", {"any non-empty value does"}},
      {"on useProxy=", {}},
      {"on useProxy=1 tlsMode=1", {}},
      {"on tlsmode=1", {"(did you mean tlsMode?)"}},
      {"init device_os_verison=14", {"(did you mean device_os_version?)"}},
      {"inAppUpdate", {"the app will answer INVALID_ARGUMENT: installerPath is missing"}},
      {"call com.tarvenix.app/vpn set_rule rules=x",
       {"com.tarvenix.app/vpn has no method set_rule", "(did you mean set_rules?)"}},
      {"call com.tarvenix.app/vpn start => not-implemented", {}},
      // A channel the app does not serve; a plugin's, which the console knows nothing of.
      {"call foo bar", {"foo is none of the app's channels", "the app answers not implemented"}},
      {"call com.tarvenix.plugins/deep_link anything k=v", {}},
      // The console's own checks of what a value stands for.
      {"set_hive ip=203.0.113.7 port=443 hive=h", {}},
      {"set_hive ip=2001:db8::1 port=65535 hive=h", {}},
      {"set_hive ip=host.example port=443 hive=h",
       {"ip=host.example is not an IPv4 or IPv6 address: the app sends it as given"}},
      {"set_hive ip=10.0.0.1 port=0 hive=h", {"port=0 is not a port number from 1 to 65535"}},
      {"set_hive ip=10.0.0.1 port=65536 hive=h", {"port=65536 is not a port number"}},
      {"set_hive ip=10.0.0.1 port=44x hive=h", {"port=44x is not a port number"}},
      // Empty credentials count as none.
      {"set_token app=a uid= token=t device=d version=1",
       {"uid is empty: the app sends it on as given"}},
      {"print message=x", {}},
      {"get_status", {}},
  };
  // The lines go through the parser first, so the warnings are tested on calls as the session
  // would build them.
  for (const auto& c : cases) {
    auto warnings = callWarnings(callOf(c.line));
    if (c.said.empty()) {
      EXPECT_THAT(warnings, IsEmpty()) << c.line;
      continue;
    }
    // Each text may be found in a different warning, and further warnings do not fail the row.
    for (const char* text : c.said) EXPECT_THAT(warnings, Contains(HasSubstr(text))) << c.line;
  }
  // A misspelt secret key is named, its value never.
  auto typo = callWarnings(callOf("set_token tokne=s3cr3t app=a"));
  EXPECT_THAT(typo, Contains(HasSubstr("(did you mean token?)")));
  for (const auto& warning : typo) EXPECT_THAT(warning, Not(HasSubstr("s3cr3t")));
}

// The note depends on method, reply, elapsed time and mode together. An answer counts as the time
// limit's own only if it has the form the limit would give: an empty success for "on", a false for
// get_status, a TIMEOUT error for inAppUpdate. Any other answer, however late, gets just its time.
TEST(UiReplyText, TimeLimitAnswersAreShownForWhatTheyAre) {
  using std::chrono::milliseconds;
  const std::string limit = ": the time limit answered; ";
  const MethodReply absent = SuccessReply{};
  const MethodReply yes = SuccessReply{Value(true)};
  const MethodReply no = SuccessReply{Value(false)};
  const MethodReply text = SuccessReply{Value("false")};
  const MethodReply unreached = ChannelError{"xpc_connection_error", "x", std::nullopt};
  const MethodReply timeout =
      ChannelError{"TIMEOUT", "Installer operation timed out", std::nullopt};
  const MethodReply failed = ChannelError{"INSTALL_FAILED", "Installer failed", std::nullopt};
  struct Case {
    const char* method;
    // A reference to one of the named replies above. They are locals declared before the table, so
    // they live as long as the rows do.
    const MethodReply& reply;
    milliseconds elapsed;
    TunnelMode mode;
    std::string note;
  };
  // Below 1000 ms no time is shown. The time is rounded to a tenth for display only: 39999 ms
  // reads "40.0 s" but is still under the 40000 ms limit, so nothing is said of the limit, while
  // one millisecond more adds it. The mode picks who is said not to have replied, and "unknown"
  // names both.
  const Case cases[] = {
      {"on", absent, milliseconds(999), TunnelMode::helper, ""},
      {"on", absent, milliseconds(1400), TunnelMode::helper, " (after 1.4 s)"},
      // Both sides of the limit.
      {"on", absent, milliseconds(4949), TunnelMode::helper, " (after 4.9 s)"},
      {"on", absent, milliseconds(5000), TunnelMode::helper,
       " (after 5.0 s" + limit + "the helper did not reply)"},
      {"set_token", absent, milliseconds(5100), TunnelMode::packetTunnel,
       " (after 5.1 s" + limit + "the network extension did not reply)"},
      {"off", absent, milliseconds(5000), TunnelMode::unknown,
       " (after 5.0 s" + limit + "neither the helper nor the network extension replied)"},
      // Not the limit's own answer: only the time.
      {"on", unreached, milliseconds(6000), TunnelMode::helper, " (after 6.0 s)"},
      {"on", yes, milliseconds(6000), TunnelMode::helper, " (after 6.0 s)"},
      {"get_status", yes, milliseconds(1200), TunnelMode::packetTunnel, " (after 1.2 s)"},
      {"get_status", text, milliseconds(1200), TunnelMode::packetTunnel, " (after 1.2 s)"},
      {"get_status", no, milliseconds(999), TunnelMode::packetTunnel, ""},
      {"get_status", no, milliseconds(1000), TunnelMode::packetTunnel,
       " (after 1.0 s" + limit +
           "the network extension did not reply, so false says nothing of the tunnel)"},
      // Packet-tunnel mode answers "init" at once: never its time limit there.
      {"init", absent, milliseconds(5000), TunnelMode::packetTunnel, " (after 5.0 s)"},
      {"init", absent, milliseconds(5000), TunnelMode::helper,
       " (after 5.0 s" + limit + "the helper did not reply)"},
      {"inAppUpdate", timeout, milliseconds(39999), TunnelMode::packetTunnel, " (after 40.0 s)"},
      {"inAppUpdate", timeout, milliseconds(40000), TunnelMode::packetTunnel,
       " (after 40.0 s" + limit + "the helper did not reply)"},
      {"inAppUpdate", failed, milliseconds(40000), TunnelMode::packetTunnel, " (after 40.0 s)"},
      {"print", absent, milliseconds(7000), TunnelMode::helper, " (after 7.0 s)"},
  };
  for (const auto& c : cases) {
    const ChannelMethod* method = findMethodNamed(c.method);
    // Ends the test when a row names a method the table does not have, since timingNote would
    // otherwise be given a null pointer.
    ASSERT_NE(method, nullptr) << c.method;
    EXPECT_EQ(timingNote(method, c.reply, c.elapsed, c.mode), c.note)
        << c.method << " after " << c.elapsed.count() << " ms";
  }
}

TEST_F(UiSessionTest, AReplyAtTheTimeLimitIsShownAsTheLimitsAnswer) {
  // Sets the mode directly, so no get_status has to be scripted first and the note can name the
  // helper.
  session.record().setMode(TunnelMode::helper, "the test says so");
  // The delay puts the answer exactly on the limit for "on". The success itself is genuine, so the
  // outcome is still ok and only the text shown changes.
  link.replies = {{MethodCodec::encodeSuccess(std::nullopt), std::chrono::milliseconds(5000)}};
  EXPECT_EQ(session.runLine("on"), ConsoleSession::Outcome::ok);
  EXPECT_THAT(lines(),
              Contains("ok (after 5.0 s: the time limit answered; the helper did not reply)"));
  // The console's record does not take it for "on".
  EXPECT_THAT(lines(),
              Contains(HasSubstr("tunnel state unknown (\"on\" answered by the time limit")));

  clearLines();
  link.replies = {{MethodCodec::encodeSuccess(std::nullopt), std::chrono::milliseconds(300)}};
  EXPECT_EQ(session.runLine("on"), ConsoleSession::Outcome::ok);
  // At 300 ms the answer carries no note, so the first line is the bare "ok"; the record's line
  // about the tunnel follows it.
  EXPECT_EQ(lines().front(), "ok");
  EXPECT_THAT(lines(), Contains(HasSubstr("tunnel switched on (\"on\" answered by the helper")));
}

TEST_F(UiSessionTest, WarnsBeforeSendingAndStillSends) {
  link.answer({MethodCodec::encodeSuccess(std::nullopt)});
  EXPECT_EQ(session.runLine("set_hive ip=1.2.3.4 port=443"), ConsoleSession::Outcome::ok);
  // The order is part of the check: the warning comes before the answer, and without strict mode
  // the call goes out all the same.
  EXPECT_THAT(lines(),
              ElementsAre("warning: nothing will reach the tunnel: hive is missing", "ok"));
  EXPECT_EQ(link.calls.size(), 1u);
}

TEST_F(UiSessionTest, StrictMakesAWarningAFailureAndSendsNothing) {
  // A second session on the fixture's link and output, differing only in strict. Its calls and
  // lines therefore land in link.calls and lines() as usual.
  ConsoleSession strict(link, output(), settings(/*strict=*/true));
  link.answer({MethodCodec::encodeSuccess(std::nullopt)});
  link.repeatLast = true;
  EXPECT_EQ(strict.runLine("on useProxy=false"), ConsoleSession::Outcome::failed);
  EXPECT_THAT(lines(), Contains(HasSubstr("not sent: --strict")));
  EXPECT_THAT(link.calls, IsEmpty());
  // An empty useProxy causes no warning, so strict mode lets the call through; this shows that it
  // was the warning that stopped the first one.
  EXPECT_EQ(strict.runLine("on useProxy="), ConsoleSession::Outcome::ok);
  EXPECT_EQ(link.calls.size(), 1u);
}

TEST_F(UiSessionTest, CtrlCStopsAWaitAndTheConsoleGoesOn) {
  link.holdUnanswered = true;
  // runLine blocks until the call ends, so it needs a thread of its own while the test thread does
  // the interrupting.
  auto waiting = std::async(std::launch::async, [&] { return session.runLine("on"); });
  // Without this the interrupt could come before the call has begun to wait, and the test would
  // depend on timing.
  link.awaitWaitingCall();
  session.interrupt();
  // The bounded wait comes before get(), which has no limit of its own.
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), ConsoleSession::Outcome::failed);
  EXPECT_THAT(lines(), Contains(HasSubstr("interrupted: stopped waiting")));

  // An interrupt with nothing waiting changes nothing: the next call runs as usual.
  session.interrupt();
  link.answer({MethodCodec::encodeSuccess(std::nullopt)});
  EXPECT_EQ(session.runLine("off"), ConsoleSession::Outcome::ok);
}

TEST_F(UiSessionTest, CtrlCStopsSleepAndWaitStatus) {
  link.answer({MethodCodec::encodeSuccess(Value(false))});
  link.repeatLast = true;  // the status never changes, and the fake clock never moves
  for (const char* line : {"sleep 3600", "wait-status true 3600"}) {
    // Both lines would run for an hour of fake time that does not pass, so an interrupt is the
    // only way for them to end.
    auto waiting = std::async(std::launch::async, [&] { return session.runLine(line); });
    // The wait may not have begun when the first interrupt comes: interrupt until it ends.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Interrupts about every 10 ms of real time until the line has finished or 20 s have gone. The
    // deadline uses the real clock because the fake one stands still.
    do {
      session.interrupt();
    } while (waiting.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready &&
             std::chrono::steady_clock::now() < deadline);
    // A wait of zero only asks whether the result is there, which tells a finished line from a
    // passed deadline.
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::ready) << line;
    EXPECT_EQ(waiting.get(), ConsoleSession::Outcome::failed) << line;
  }
  auto seen = lines();
  // One message per line run, two in all, however many interrupts the loop had to send.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "interrupted"), 2);
}

TEST_F(UiSessionTest, ACtrlCBetweenReadingALineAndRunningItStopsItsWait) {
  // Pressed just after Enter: the line was read before the press, and waits not at all.
  std::uint64_t mark = session.interruptMark();
  session.interrupt();
  // The mark was taken before the interrupt, so runLine can tell that one has come since the line
  // was read, and the sleep ends as interrupted.
  EXPECT_EQ(session.runLine("sleep 3600", mark), ConsoleSession::Outcome::failed);
  EXPECT_THAT(lines(), Contains("interrupted"));
  // The next line, read after the press, is not touched by it.
  link.answer({MethodCodec::encodeSuccess(std::nullopt)});
  // The mark taken now already includes the earlier interrupt, so the sleep counts as undisturbed.
  EXPECT_EQ(session.runLine("sleep 0", session.interruptMark()), ConsoleSession::Outcome::ok);
}

TEST_F(UiSessionTest, AsksForAMissingTokenAndUidAndNeverShowsThem) {
  std::vector<std::string> asked;
  session.setAskSecret([&](const std::string& prompt) -> std::optional<std::string> {
    asked.push_back(prompt);
    return prompt.rfind("uid", 0) == 0 ? "u-s3cr3t" : "t-s3cr3t";
  });
  link.answer({MethodCodec::encodeSuccess(std::nullopt)});
  link.repeatLast = true;
  // Missing, and recalled from the history with the mask in place of the values.
  for (const char* line : {"set_token app=a device=d version=1",
                           "set_token app=a uid=*** token=*** device=d version=1"}) {
    // Both passes must ask anew: answers from the first are not reused, and a "***" in the line is
    // treated as a missing value, not as text to send.
    asked.clear();
    EXPECT_EQ(session.runLine(line), ConsoleSession::Outcome::ok) << line;
    EXPECT_THAT(asked, ElementsAre("uid (not shown): ", "token (not shown): ")) << line;
    // Points into the last recorded call, so it is valid only until the next call is added to the
    // vector.
    auto sent = link.calls.back().second.arguments->getIf<ValueMap>();
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(*sent->find(Value("uid")), Value("u-s3cr3t"));
    EXPECT_EQ(*sent->find(Value("token")), Value("t-s3cr3t"));
  }
  for (const auto& line : lines()) EXPECT_THAT(line, Not(HasSubstr("s3cr3t"))) << line;
  // The answers are filled in before the call is checked; otherwise the first line would bring the
  // warning that uid is missing.
  EXPECT_THAT(lines(), Not(Contains(HasSubstr("warning"))));

  // Cancelled (Ctrl-C at the question): nothing is sent.
  session.setAskSecret([](const std::string&) { return std::nullopt; });
  // Remembered so that the check is about this line alone, after the two calls already sent.
  std::size_t before = link.calls.size();
  EXPECT_EQ(session.runLine("set_token app=a device=d version=1"), ConsoleSession::Outcome::failed);
  EXPECT_EQ(link.calls.size(), before);
  EXPECT_THAT(lines(), Contains("cancelled: nothing sent"));
}

TEST_F(UiSessionTest, TheClosingLineTellsTheTruth) {
  // The app quits when asked: the quit says so, the end of the connection adds nothing.
  EXPECT_EQ(session.runLine("quit"), ConsoleSession::Outcome::exit);
  // The session has already said that the app quit, so the end of the connection adds no second
  // line, and appWentAway stays false because the console asked for it.
  session.connectionEnded("the app closed the connection");
  EXPECT_THAT(lines(), ElementsAre("sent quit", "the app has quit"));
  EXPECT_FALSE(session.appWentAway());

  // The app goes away on its own: said once, and the console knows.
  ScriptedLink other;
  // Needs its own link and session, since the fixture's have already been through a quit. The link
  // is declared first, so it outlives the session that refers to it.
  ConsoleSession alone(other, output(), settings());
  clearLines();
  alone.connectionEnded("the app closed the connection");
  EXPECT_THAT(lines(), ElementsAre("the app closed the connection"));
  EXPECT_TRUE(alone.appWentAway());
}

TEST_F(UiSessionTest, StatusShowsModeTunnelAndServerAsTheConsoleKnowsThem) {
  link.answer({Bytes{}});  // get_status: not implemented, so helper mode
  session.runLine("status");
  EXPECT_THAT(lines(), Contains("mode: helper (get_status answers not implemented)"));
  EXPECT_THAT(lines(), Contains(HasSubstr("tunnel: not known (helper mode has no get_status")));
  EXPECT_THAT(lines(), Contains("server: not set by this console"));

  clearLines();
  link.answer({MethodCodec::encodeSuccess(std::nullopt)});
  link.repeatLast = true;
  // From here the answers build the record that status draws on: set_hive supplies the server line
  // and "on" the tunnel line.
  session.runLine("set_hive ip=203.0.113.10 port=443 hive=eu-west");
  session.runLine("on");
  session.runLine("status");
  EXPECT_THAT(
      lines(),
      Contains(HasSubstr("server: ip=203.0.113.10 port=443 hive=eu-west (set_hive answered at")));
  // In helper mode the tunnel's state can come only from what this console did, so the line names
  // its source and says that it is the console's record. The times vary from run to run, hence the
  // pattern.
  EXPECT_THAT(lines(), Contains(MatchesRegex("tunnel: switched on since [0-9:]+ \\(\"on\" answered "
                                             "by the "
                                             "helper at [0-9:]+; this console's record\\)")));
}

TEST_F(UiSessionTest, PacketTunnelModeNotesWhatAStartStillNeeds) {
  // Which settings a start needs is a matter of packet-tunnel mode, so the mode is set by hand
  // instead of being found out by a call.
  session.record().setMode(TunnelMode::packetTunnel, "the test says so");
  link.answer({MethodCodec::encodeSuccess(std::nullopt)});
  link.repeatLast = true;
  session.runLine("on");
  // Names the three settings in one note, because none of them has been answered in this session.
  EXPECT_THAT(lines(), Contains(HasSubstr("this console has not had set_hive, set_token, "
                                          "set_force_routing answered")));
  clearLines();
  session.runLine("set_token app=a uid=u token=t device=d version=1");
  session.runLine("set_hive ip=10.0.0.1 port=443 hive=h");
  session.runLine("set_force_routing state=on");
  // By now the three settings have been answered, so the same command must bring neither the note
  // nor the "not started" line.
  session.runLine("on");
  EXPECT_THAT(lines(), Not(Contains(HasSubstr("note:"))));
  EXPECT_THAT(lines(), Not(Contains(HasSubstr("not started"))));
}

// "on" before the settings a start needs answers ok and starts nothing: the console says so
// when the answer comes, and status shows it, until the status says otherwise.
TEST_F(UiSessionTest, PacketTunnelOnBeforeTheSettingsIsShownAsNotStarted) {
  session.record().setMode(TunnelMode::packetTunnel, "the test says so");
  // Scripted again for each line, because without repeatLast a reply is used up by one call.
  link.answer({MethodCodec::encodeSuccess(std::nullopt)});
  session.runLine("set_token app=a uid=u token=t device=d version=1");
  link.answer({MethodCodec::encodeSuccess(std::nullopt)});
  EXPECT_EQ(session.runLine("on"), ConsoleSession::Outcome::ok);
  // set_token is absent from this list since it was answered just before; only the two settings
  // still lacking are named.
  EXPECT_THAT(lines(), Contains(MatchesRegex("[0-9:]+ tunnel not started \\(\"on\" answered ok at "
                                             "[0-9:]+ without set_hive, set_force_routing from "
                                             "this console\\)")));
  clearLines();
  // A false agrees with "not started", so the more telling state is kept. The true scripted later
  // contradicts it and replaces it.
  link.answer({MethodCodec::encodeSuccess(Value(false))});
  session.runLine("status");
  EXPECT_THAT(lines(), Contains(HasSubstr("tunnel: not started since")));
  clearLines();
  link.answer({MethodCodec::encodeSuccess(Value(true))});
  session.runLine("status");
  EXPECT_THAT(lines(), Contains(HasSubstr("tunnel: connected since")));
}

TEST_F(UiSessionTest, HelpListsTheConsoleCommandsAndTheRulesOfAMethod) {
  session.runLine("help");
  for (const char* command : {"status", "report [FILE]", "watch [SECONDS]", "Ctrl-C"}) {
    EXPECT_THAT(lines(), Contains(HasSubstr(command))) << command;
  }
  clearLines();
  // Help on one method gives what its key list cannot: how its values are read and what an answer
  // at the time limit means.
  session.runLine("help on");
  EXPECT_THAT(lines(), Contains(HasSubstr("useProxy: any non-empty value switches it on")));
  EXPECT_THAT(lines(), Contains(HasSubstr("the app answers ok after 5.0 s")));
  clearLines();
  session.runLine("help set_token");
  EXPECT_THAT(lines(), Contains(HasSubstr("needs app, uid, token, device and version")));
}

TEST(UiSupportReport, ScrubsTheSessionsSecretsAndEveryPairButNotShortValuesEverywhere) {
  testing::TempDir dir;
  SupportReport::Settings settings;
  // Three kinds of value: a single letter, which must not be cut out of the timestamp where it is
  // part of a longer word, and two longer ones, which are masked wherever they stand.
  settings.secrets = {"T", "long-s3cr3t", "u1d-value"};
  SupportReport report(SystemPaths(dir.path()), settings);
  // abc and xyz are not among the secrets. They are masked because they follow a token key, which
  // shows that both ways of masking apply to the same text.
  EXPECT_EQ(report.scrub("2026-12-14T15:41:33Z Tarvenix: print long-s3cr3t\n"
                         "{\"uid\":\"u1d-value\",\"token\":\"abc\"}\n"
                         "set_token uid = u1d-value token=xyz"),
            "2026-12-14T15:41:33Z Tarvenix: print ***\n"
            "{\"uid\":\"***\",\"token\":\"***\"}\n"
            "set_token uid = *** token=***");
}

TEST(UiSupportReport, ShowsTheSummaryItArchived) {
  testing::TempDir dir;
  SupportReport::Settings settings;
  // No helper answers in a test, so the time the report waits for one is kept short.
  settings.helperPatience = std::chrono::milliseconds(100);
  // The report looks for system files below this directory instead of the machine's own, so its
  // content does not depend on where the test runs.
  SupportReport report(SystemPaths(dir / "root"), settings);
  auto written = report.write(dir / "report.tar");
  ASSERT_TRUE(written.file) << written.error;
  ASSERT_THAT(written.summary, Not(IsEmpty()));
  EXPECT_THAT(written.summary[0], HasSubstr("Tarvenix support report, written "));
  // Joins the lines as they should stand in the archive. A tar file stores its members
  // uncompressed, so the summary can be found as plain text in the raw bytes, directly before the
  // list of files.
  std::string summaryText;
  for (const auto& line : written.summary) summaryText += line + "\n";
  EXPECT_THAT(testing::TempDir::read(*written.file), HasSubstr(summaryText + "files:\n"));
}

TEST(UiTranscript, KeepsTypedLinesMaskedWithTheirTime) {
  testing::TempDir dir;
  {
    // Lives in a block of its own, so the transcript is destroyed and its file closed before the
    // file is read back.
    Transcript transcript(dir / "var/log/tarvenix-ui.log");
    // The test has created no var/log, so this also shows that the missing directories are no
    // hindrance.
    ASSERT_TRUE(transcript.keeping());
    transcript.typed("set_token app=a uid = u-s3cr3t token= t-s3cr3t");
    transcript.shown("ok");
    // The line is 14 + 20000 = 20014 bytes long. Of these 8192 are kept, and the note at the end
    // of the entry counts the other 11822.
    transcript.typed("print message=" + std::string(20000, 'x'));
  }
  std::ifstream in(dir / "var/log/tarvenix-ui.log");
  std::vector<std::string> kept;
  for (std::string line; std::getline(in, line);) kept.push_back(line);
  ASSERT_EQ(kept.size(), 3u);
  // An entry starts with the date, the time to the millisecond and a number in brackets. Typed
  // lines then have "> ", which lines shown by the console do not.
  EXPECT_THAT(kept[0], MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}\\.[0-9]{3} \\[[0-9]+\\] "
                                    "> set_token app=a uid = \\*\\*\\* token= \\*\\*\\*"));
  EXPECT_THAT(kept[1], HasSubstr("] ok"));
  EXPECT_THAT(kept[2], HasSubstr("(11822 more bytes)"));
  for (const auto& line : kept) EXPECT_THAT(line, Not(HasSubstr("s3cr3t")));
}

// The report refuses a file whose masked text the mask would still change: masking what is
// masked must change nothing, for every line however its words fall. Every run of up to three
// words from awkward pieces (keys, separators, quotes opened and closed, links, JSON).
TEST(UiSecretMask, MaskingWhatIsMaskedChangesNothing) {
  // Pieces that are harmless alone and awkward together, such as a quote opened in one word and
  // closed in another. The result of masking, "***", is among them because masked text is fed back
  // in.
  const std::vector<std::string> words = {
      "token",
      "uid",
      "=",
      ":",
      "token=a",
      "uid:b",
      "\"uid\"",
      "\"A",
      "B\"",
      "'x",
      "y'",
      "?token=c&d",
      "https://t.example/in?uid=e#f",
      "{\"uid\":",
      "\"v\"}",
      "=>",
      "ok",
      "tokne=z",
      "message=\"uid=1",
      "2\"",
      "***",
      "<redacted>",
      "a\\\"b",
      "token=",
      "\"token\"=\"A",
      "'uid'='q",
      "print",
  };
  std::size_t checked = 0;
  for (const auto& a : words) {
    for (const auto& b : words) {
      for (const auto& c : words) {
        // Four shapes for each choice of words: one word, two, three, and three with the first two
        // joined without a blank, which builds pairs such as token=a out of separate pieces.
        for (const std::string& line : {a, a + " " + b, a + " " + b + " " + c, a + b + " " + c}) {
          std::string once = maskSecrets(line);
          // Masking a second time must find nothing left to do. The assertion stops at the first
          // line that breaks the rule and prints it.
          ASSERT_EQ(maskSecrets(once), once) << line;
          ++checked;
        }
      }
    }
  }
  // Guards against a loop that checks nothing. The 27 words give 27 x 27 x 27 x 4 = 78732 lines,
  // so dropping more than one word from the list falls below this floor.
  EXPECT_GT(checked, 70000u);
}

// Values known to be tokens or uids are masked wherever they appear; one of fewer than four
// characters only where it stands as a word of its own.
TEST(UiKnownSecrets, MasksKnownValuesWhereverTheyStandShortOnesOnlyAsWords) {
  KnownSecrets known;
  // An empty value and the mask itself are offered too and must not be stored: the first would
  // match everywhere, the second would mask what is already masked.
  for (const char* value : {"t0ken-S3CRET", "42", "t0ken", "", "***"}) known.add(value);
  // Longest first, whatever the order they were added in. If t0ken were replaced before
  // t0ken-S3CRET, the text would become "***-S3CRET" and the rest of the longer value would
  // remain.
  EXPECT_EQ(known.values(), (std::vector<std::string>{"t0ken-S3CRET", "t0ken", "42"}));
  const std::pair<const char*, const char*> cases[] = {
      {"t0ken-S3CRET", "***"},
      {"error: unknown command t0ken-S3CRET (try help)", "error: unknown command *** (try help)"},
      {"print message=xt0ken-S3CRETx", "print message=x***x"},
      {"link: https://t.example/?c=t0ken", "link: https://t.example/?c=***"},
      {"42 and port=42, not 4242 or 4.2", "*** and port=***, not 4242 or 4.2"},
      {"set_token token=other", "set_token token=***"},  // and every pair, as maskSecrets does
      {"nothing here", "nothing here"},
  };
  for (const auto& [line, masked] : cases) EXPECT_EQ(known.mask(line), masked) << line;
  // maskValues looks for the known values alone; the pair rule that hides token=other is added by
  // mask.
  EXPECT_EQ(known.maskValues("set_token token=other"), "set_token token=other");
  EXPECT_TRUE(KnownSecrets::anyIn("a 42 b", known.values()));
  // The search follows the same rule as the masking, so a short value inside a longer word, 42 in
  // 4242, is not reported as found.
  EXPECT_FALSE(KnownSecrets::anyIn("a 4242 b", known.values()));
}

// Once given as a token or uid, a value is masked in every line the session shows: typed
// alone, printed, pushed back by the app in a link, in the history.
TEST_F(UiSessionTest, MasksTheValuesItWasGivenWhereverTheyAppear) {
  link.answer({MethodCodec::encodeSuccess(std::nullopt)});
  link.repeatLast = true;
  session.runLine("set_token app=a uid=u1d-S3CRET token=t0ken-S3CRET device=d version=1");
  // The value of a misspelt key is remembered as well, since it was most likely meant as a token.
  session.runLine("set_token tokne=typo-S3CRET");
  // The token typed alone is an unknown command, so it is not kept in the history and the print
  // after it is number 3.
  session.runLine("t0ken-S3CRET");
  session.runLine("print message=u1d-S3CRET");
  session.handleIncoming(kDeepLinkChannel,
                         MethodCodec::encodeCall({"link", Value("https://t.example/typo-S3CRET")}));
  session.runLine("history");
  session.runLine("!3");
  for (const auto& line : lines()) {
    EXPECT_THAT(line, Not(HasSubstr("S3CRET"))) << line;
  }
  EXPECT_THAT(lines(), Contains("error: unknown command *** (try help)"));
  EXPECT_THAT(lines(), Contains("3  print message=***"));
  EXPECT_THAT(lines(), Contains("link: https://t.example/***"));
  // The uid, the token and the value typed under the misspelt key, each kept once although they
  // occur in several lines.
  EXPECT_EQ(session.knownSecrets().values().size(), 3u);
  // The app still gets the value.
  EXPECT_EQ(link.calls.back().second.arguments,
            Value(ValueMap{{Value("message"), Value("u1d-S3CRET")}}));
}

// The report's check: before a file goes in, its name and text are searched for the session's
// values and for pairs left unmasked; an archive that would hold one is not written at all.
TEST(UiSupportReport, AnArchiveThatWouldHoldAKnownValueIsNotWritten) {
  testing::TempDir dir;
  // Placed below the root handed to the report, where a system log would be, so that the report
  // picks it up as one of its files.
  dir.write("root/var/log/system.log", "print t0ken-S3CRET and 42\n");
  SupportReport::Settings settings;
  settings.helperPatience = std::chrono::milliseconds(100);
  settings.secrets = {"t0ken-S3CRET", "42"};
  {
    SupportReport report(SystemPaths(dir / "root"), settings);
    auto written = report.write(dir / "clean.tar");
    ASSERT_TRUE(written.file) << written.error;
    EXPECT_EQ(written.checkedValues, 2u);
    std::string bytes = testing::TempDir::read(*written.file);
    // Both values are gone. The short one could be masked because 42 stands as a word of its own
    // in this text.
    EXPECT_THAT(bytes, HasSubstr("print *** and ***\n"));
    EXPECT_THAT(bytes, Not(HasSubstr("t0ken-S3CRET")));
  }
  // A file whose name holds the value: its text is scrubbed, its name cannot be.
  dir.write("root/var/log/t0ken-S3CRET.log", "nothing\n");
  // Same root and settings as the report that succeeded, so the newly added file name is the only
  // difference.
  SupportReport report(SystemPaths(dir / "root"), settings);
  auto written = report.write(dir / "held.tar");
  EXPECT_FALSE(written.file);
  EXPECT_THAT(written.error, HasSubstr("would hold a token or uid"));
  // The refusal must also leave no file behind, not even a partly written one.
  EXPECT_FALSE(std::filesystem::exists(dir / "held.tar"));
}

// The transcript escapes control characters, masks the values its session knows, and is never
// written through a link.
TEST(UiTranscript, EscapesControlCharactersMasksKnownValuesAndFollowsNoLink) {
  testing::TempDir dir;
  KnownSecrets known;
  known.add("t0ken-S3CRET");
  {
    Transcript transcript(dir / "var/log/tarvenix-ui.log");
    // Passes a pointer, so known has to outlive the transcript; it is declared outside the block
    // for that reason.
    transcript.useSecrets(&known);
    // The value stands alone without a key, so only the list of known values can hide it.
    transcript.typed("t0ken-S3CRET");
    // Written as it is, the newline would start a second line that looks like an entry of its own,
    // and the escape sequence would act on the terminal of whoever prints the log.
    transcript.shown("link: x\n2026-12-14 12:00:00.000 [1] forged\x1b[2J");
  }
  std::ifstream in(dir / "var/log/tarvenix-ui.log");
  std::vector<std::string> kept;
  for (std::string line; std::getline(in, line);) kept.push_back(line);
  // Two calls, two lines in the file: the newline inside the second text did not split it.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_THAT(kept[0], HasSubstr("] > ***"));
  EXPECT_THAT(kept[1], HasSubstr("] link: x\\n2026-12-14 12:00:00.000 [1] forged\\x1b[2J"));

  const auto target = dir.write("elsewhere", "kept\n");
  std::filesystem::create_symlink(target, dir / "linked.log");
  Transcript linked(dir / "linked.log");
  // With a link in place of the file the transcript keeps nothing. Lines given to it afterwards
  // are dropped quietly, and the link's target must read as before.
  EXPECT_FALSE(linked.keeping());
  linked.shown("through the link");
  EXPECT_EQ(testing::TempDir::read(target), "kept\n");
}

}  // namespace
}  // namespace tvx::ui
