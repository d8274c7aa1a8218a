// The console on a terminal, as a person types at it: tarvenix-ui on a pseudo-terminal against a
// fake app that records every call.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "console_support.h"

namespace tvx::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

Bytes ok() {
  return MethodCodec::encodeSuccess(std::nullopt);
}

class LineEditingTest : public ::testing::Test {
 protected:
  LineEditingTest()
      : app(dir / "root/var/run/com.tarvenix.mac.socket",
            [this](const FakeApp::Call& call) -> std::optional<Bytes> {
              if (call.method == silentMethod) return std::nullopt;
              if (call.method == "get_status") return Bytes{};
              return ok();
            }) {}

  // The console on the fake app's root; true once it shows its prompt.
  bool start() {
    console = std::make_unique<Terminal>(
        std::vector<std::string>{TVX_UI, "--system-root", (dir / "root").string()});
    return app.waitForConnection() && console->waitFor("tarvenix> ");
  }

  // Waits until the console shows its prompt for the `n`th time: it is reading a line again.
  // A person waits for it too; keys typed before it reach the terminal's own line discipline,
  // which keeps Ctrl-R and Ctrl-W to itself.
  void prompt(int n) { ASSERT_TRUE(console->waitFor("tarvenix> ", n)) << console->text(); }

  // Waits for `count` calls and gives the last.
  FakeApp::Call callNumber(std::size_t count) {
    auto calls = app.waitForCalls(count);
    if (calls.size() < count) {
      ADD_FAILURE() << "only " << calls.size() << " calls came; screen:\n" << console->text();
      return {};
    }
    return calls[count - 1];
  }

  TempDir dir;
  std::string silentMethod = "on";  // the fake app never answers it
  FakeApp app;
  std::unique_ptr<Terminal> console;
};

TEST_F(LineEditingTest, ArrowsAndHistorySearchBringEarlierLinesBack) {
  struct Step {
    const char* what;
    const char* keys;
    const char* message;  // of the call the keys make
  };
  const Step steps[] = {
      {"a first line", "print message=one\r", "one"},
      {"a second line", "print message=two\r", "two"},
      {"up twice: the first line again", "\x1b[A\x1b[A\r", "one"},
      {"Ctrl-R searches the history for \"two\"", "\x12two\r", "two"},
      {"left arrow and a character in the middle of the line", "print message=ac\x1b[Db\r", "abc"},
  };
  ASSERT_TRUE(start());
  int n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    ++n;
    if (n > 1) prompt(n);
    console->type(step.keys);
    EXPECT_EQ(callNumber(n).arguments["message"], step.message);
  }
}

TEST_F(LineEditingTest, CtrlLClearsTheScreenAndKeepsTheLine) {
  ASSERT_TRUE(start());
  console->type("print mes\x0csage=kept\r");
  auto call = callNumber(1);
  EXPECT_EQ(call.method, "print");
  EXPECT_EQ(call.arguments["message"], "kept");
  prompt(3);  // the one drawn again on the cleared screen, then the next
  EXPECT_THAT(console->raw(), HasSubstr("\x1b[2J")) << "the screen was cleared";
}

TEST_F(LineEditingTest, TabCompletesCommandsAndKeys) {
  ASSERT_TRUE(start());
  console->type("set_fo\tst\ton\r");
  auto call = callNumber(1);
  EXPECT_EQ(call.method, "set_force_routing");
  EXPECT_EQ(call.arguments["state"], "on");
}

TEST_F(LineEditingTest, CtrlDOnAnEmptyLineLeavesWithoutSayingTheAppWentAway) {
  ASSERT_TRUE(start());
  console->type("\x04");
  EXPECT_EQ(console->exitStatus(), 0) << console->text();
  EXPECT_THAT(console->text(), Not(HasSubstr("closed the connection")));
}

TEST_F(LineEditingTest, CtrlCStopsAWaitAndNeverEndsTheConsole) {
  ASSERT_TRUE(start());
  console->type("on\r");
  EXPECT_EQ(callNumber(1).method, "on");  // sent; the fake app never answers it
  console->type("\x03");
  ASSERT_TRUE(console->waitFor("interrupted: stopped waiting")) << console->text();
  prompt(2);

  // A sleep too.
  console->type("sleep 3600\r");
  // A Ctrl-C typed before the console has read the Enter drops the line instead: wait until
  // the line has been read (the transcript has it).
  ASSERT_TRUE(fileHolds(dir / "root/var/log/tarvenix-ui.log", "> sleep 3600"));
  console->type("\x03");
  ASSERT_TRUE(console->waitFor("interrupted\n")) << console->text();
  prompt(3);

  // At the prompt, Ctrl-C drops the line being typed.
  console->type("print message=dropped");
  ASSERT_TRUE(console->waitFor("dropped"));
  console->type("\x03");
  prompt(4);
  console->type("print message=after\r");
  EXPECT_EQ(callNumber(2).arguments["message"], "after");
  EXPECT_TRUE(console->running());

  prompt(5);
  console->type("exit\r");
  EXPECT_EQ(console->exitStatus(), 0) << console->text();
  for (auto& call : app.calls()) EXPECT_NE(call.arguments["message"], "dropped");
}

TEST_F(LineEditingTest, LinesThatArriveAreShownAboveThePromptAndTheTypedLineIsRedrawn) {
  ASSERT_TRUE(start());
  console->type("print mess");
  ASSERT_TRUE(console->waitFor("print mess"));
  app.pushLink("https://tarvenix.com/in?token=SECRET-IN-LINK");
  ASSERT_TRUE(console->waitFor("link: "));
  ASSERT_TRUE(console->waitFor("tarvenix> ", 2));
  EXPECT_THAT(console->text(), HasSubstr("link: https://tarvenix.com/in?token=***\n"
                                         "tarvenix> print mess"));
  EXPECT_THAT(console->text(), Not(HasSubstr("SECRET-IN-LINK")));
  console->type("age=whole\r");
  EXPECT_EQ(callNumber(1).arguments["message"], "whole");
}

TEST_F(LineEditingTest, ALongValueIsSentWhole) {
  ASSERT_TRUE(start());
  // Longer than a terminal's own line (4095 bytes), which cut values before.
  std::string value(5000, 'v');
  value += "end";
  console->type("print message=" + value + "\r");
  std::string received = callNumber(1).arguments["message"];
  EXPECT_EQ(received.size(), value.size());
  EXPECT_TRUE(received == value) << "a value of " << received.size() << " bytes came";
}

TEST_F(LineEditingTest, SecretsAreAskedWithoutEchoAndNeverShown) {
  ASSERT_TRUE(start());
  console->type("set_token app=a device=d version=1\r");
  ASSERT_TRUE(console->waitFor("uid (not shown): "));
  console->type("u-s3cr3t\r");
  ASSERT_TRUE(console->waitFor("token (not shown): "));
  console->type("t-s3cr3t\r");
  auto call = callNumber(1);
  EXPECT_EQ(call.arguments["uid"], "u-s3cr3t");
  EXPECT_EQ(call.arguments["token"], "t-s3cr3t");
  // A line typed with its secrets, recalled with the arrow: the history holds it masked, so
  // the console asks again rather than send the mask.
  prompt(2);
  console->type("set_token app=a uid = u-typed token= t-typed device=d version=1\r");
  EXPECT_EQ(callNumber(2).arguments["uid"], "u-typed");
  prompt(3);
  console->type("\x1b[A\r");
  ASSERT_TRUE(console->waitFor("uid (not shown): ", 2)) << console->text();
  console->type("u-again\r");
  ASSERT_TRUE(console->waitFor("token (not shown): ", 2));
  console->type("t-again\r");
  EXPECT_EQ(callNumber(3).arguments["token"], "t-again");
  prompt(4);
  console->type("history\r");
  ASSERT_TRUE(console->waitFor("4  history")) << console->text();
  std::string screen = console->text();
  EXPECT_THAT(screen, Not(HasSubstr("s3cr3t")));
  EXPECT_THAT(screen, Not(HasSubstr("again")));
  EXPECT_THAT(screen, HasSubstr("2  set_token app=a uid = *** token= *** device=d version=1"));
  // !N from the history asks again too.
  prompt(5);
  console->type("!2\r");
  ASSERT_TRUE(console->waitFor("uid (not shown): ", 3)) << console->text();
  console->type("u-bang\r");
  ASSERT_TRUE(console->waitFor("token (not shown): ", 3));
  console->type("t-bang\r");
  EXPECT_EQ(callNumber(4).arguments["token"], "t-bang");
  EXPECT_EQ(callNumber(4).arguments["uid"], "u-bang");
  prompt(6);
  console->type("exit\r");
  EXPECT_EQ(console->exitStatus(), 0) << console->text();
  // The transcript keeps what the screen showed, masked, and what was typed without echo
  // not at all.
  std::string transcript = readFile(dir / "root/var/log/tarvenix-ui.log");
  EXPECT_THAT(transcript, HasSubstr("> set_token app=a uid = *** token= ***"));
  for (const char* secret : {"s3cr3t", "u-typed", "t-typed", "again", "bang"}) {
    EXPECT_THAT(transcript, Not(HasSubstr(secret))) << secret;
  }
}

TEST_F(LineEditingTest, WhenTheAppGoesAwayTheConsoleSaysSoAndFails) {
  ASSERT_TRUE(start());
  console->type("print mess");
  app.hangUp();
  // No process holds the app's lock here: the console knows nothing more of how it ended.
  ASSERT_TRUE(console->waitFor("the app closed the connection"));
  EXPECT_EQ(console->exitStatus(), 3);
}

}  // namespace
}  // namespace tvx::testing
