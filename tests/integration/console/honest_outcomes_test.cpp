// What the console says of how things ended, on its real terminal (a pseudo-terminal): the
// administrator's refusal, a switch interrupted by Ctrl-C, an app that ends under it, a script
// for the other mode, a rejected script's warnings, a mistyped or empty secret, a start in
// packet-tunnel mode that started nothing, and its help in the support report.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "console_support.h"

namespace tvx::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Drives the console through a pseudo-terminal and checks what it prints, logs and exits with once
// something has ended badly or not at all. Tests that need the app's own behaviour start one on a
// ConsoleMachine, while the fixture puts a fake app behind the socket so that one chosen call can
// hang. A test waits for a prompt, types keys ending in a carriage return, waits for the expected
// text and then examines the whole screen. That order matters: keys sent before the prompt may be
// taken by the terminal instead of the console.
const std::string kSource = TVX_SOURCE_DIR;
constexpr const char* kPrompt = "tarvenix> ";

Bytes ok() {
  return MethodCodec::encodeSuccess(std::nullopt);
}

// The console on the root of `machine`, on a terminal; true once it shows its prompt.
std::unique_ptr<Terminal> consoleOn(const ConsoleMachine& machine,
                                    std::vector<std::string> extra = {}) {
  // The same system root ties the console to the app launched on `machine`, so the launch has to
  // come first.
  std::vector<std::string> args{TVX_UI, "--system-root", machine.root.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  // The terminal is handed back at once, so callers wait for kPrompt themselves before they type.
  return std::make_unique<Terminal>(args);
}

TEST(HonestOutcomes, TheAdministratorsRefusalIsExplainedLoggedAndReported) {
  // Each answer gets a machine of its own, so a refusal found in the log or the report cannot be
  // left over from the other round.
  for (const char* answer : {"deny", "cancel"}) {
    SCOPED_TRACE(answer);
    ConsoleMachine machine;
    ASSERT_TRUE(machine.launch({"--authorization", answer}));
    auto console = consoleOn(machine);
    ASSERT_TRUE(console->waitFor(kPrompt));
    console->type("access\r");
    const std::string host =
        "error xpc_connection_error: Helper installation error. Unable to get a valid loading "
        "authorization reference to load Helper daemon\n";
    const std::string own = "the administrator did not allow the helper's installation";
    ASSERT_TRUE(console->waitFor(own)) << console->text();
    // The host's text as it came, then the console's line: what happened and what to do.
    std::string text = console->text();
    ASSERT_NE(text.find(host), std::string::npos) << text;
    // The host's text ends in a newline and the console's line must begin exactly there: position
    // plus length equal to the next position means that nothing stands between them.
    EXPECT_EQ(text.find(host) + host.size(), text.find(own));
    EXPECT_THAT(text, HasSubstr("make run MODE=packet-tunnel"));

    // The system log has the refusal, with its time.
    std::string word = answer == std::string("deny") ? "denied" : "cancelled";
    // For "deny" the log must hold "the administrator denied the request for", for "cancel" the
    // same with "cancelled".
    EXPECT_TRUE(fileHolds(machine.root / "var/log/system.log",
                          "authorization: the administrator " + word + " the request for"));
    // So does the report's summary.
    auto archive = machine.dir / "refused.tar";
    console->type("report " + archive.string() + "\r");
    ASSERT_TRUE(console->waitFor("wrote " + archive.string())) << console->text();
    EXPECT_THAT(console->text(), ::testing::ContainsRegex(
                                     "helper: not installed: the administrator " + word +
                                     " its installation at [0-9-]+T[0-9:.]+Z \\(system log\\)"));
    console->type("exit\r");
    // A refused installation is no failure of the console, so leaving it still gives 0.
    EXPECT_EQ(console->exitStatus(), 0);
  }
}

// A stand-in for the app that answers every call but one, which it never answers.
class FakeAppTerminal : public ::testing::Test {
 protected:
  FakeAppTerminal()
      : app(dir / "root/var/run/com.tarvenix.mac.socket",
            [this](const FakeApp::Call& call) -> std::optional<Bytes> {
              // No value means that no reply is sent, so the console goes on waiting. The empty
              // Bytes below are a reply all the same.
              if (call.method == silent) return std::nullopt;
              if (call.method == "get_status") return Bytes{};  // helper mode
              return ok();
            }) {}

  // The result is returned instead of asserted, so that a test can stop at its own ASSERT_TRUE.
  // The connection is awaited before the prompt.
  bool start() {
    console = std::make_unique<Terminal>(
        std::vector<std::string>{TVX_UI, "--system-root", (dir / "root").string()});
    return app.waitForConnection() && console->waitFor(kPrompt);
  }
  // `n` counts prompts from the start of the session, not from the last call: after one finished
  // command the next prompt is number 2.
  void prompt(int n) { ASSERT_TRUE(console->waitFor(kPrompt, n)) << console->text(); }

  // The order of these members matters. The app is built with a path from `dir` and its handler
  // reads `silent`, so both must exist before it and outlive it. The console comes last and is
  // destroyed first.
  TempDir dir;
  std::string silent = "off";
  FakeApp app;
  std::unique_ptr<Terminal> console;
};

// "on" is answered, so the console first knows the tunnel as switched on. "off" is then sent and
// abandoned, and the app may or may not have acted on it, so neither state can be claimed any
// more.
TEST_F(FakeAppTerminal, ACtrlCOnAWaitingSwitchLeavesTheTunnelsStateUnknown) {
  ASSERT_TRUE(start());
  console->type("on\r");
  ASSERT_TRUE(console->waitFor("tunnel switched on (\"on\" answered")) << console->text();
  prompt(2);
  console->type("off\r");
  EXPECT_EQ(app.waitForCalls(2).size(), 2u);  // sent; never answered
  // The transcript shows the line once the console has read it. A Ctrl-C sent before that would
  // drop the typed line instead of interrupting the wait.
  ASSERT_TRUE(fileHolds(dir / "root/var/log/tarvenix-ui.log", "> off"));
  console->type("\x03");
  ASSERT_TRUE(console->waitFor("interrupted: stopped waiting")) << console->text();
  prompt(3);
  console->type("status\r");
  ASSERT_TRUE(console->waitFor("server: ")) << console->text();
  std::string text = console->text();
  // Cuts the text down to the last status answer. The earlier screen rightly says that the tunnel
  // was switched on, which must not count here.
  std::string status = text.substr(text.rfind("> status"));
  EXPECT_THAT(status, ::testing::ContainsRegex(
                          "tunnel: state unknown since [0-9:]+ \\(\"off\" interrupted at"));
  EXPECT_THAT(status, Not(HasSubstr("switched on since")));
}

// The recipe of the project's `make run`, in a Makefile of its own without the build.
// The app's process id from the console's start-up line "... (pid N; ...": 0 when absent.
pid_t appPid(const std::string& text) {
  const std::string mark = "(pid ";
  std::size_t at = text.find(mark);
  if (at == std::string::npos) return 0;
  std::size_t end = text.find(';', at);
  if (end == std::string::npos) return 0;
  // In "(pid 42;" the mark starts at 0 and is 5 long and the semicolon is at 7, so 7 - 0 - 5 = 2
  // characters are taken: "42".
  std::string digits = text.substr(at + mark.size(), end - at - mark.size());
  // Also catches a semicolon from further on: "(pid 42) ready;" gives "42) ready", which is not a
  // number, so the result is 0.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  return static_cast<pid_t>(std::stol(digits));
}

// Copies the tab-indented lines that follow "run:" and writes them under a bare "run:". What
// stands after the colon, the prerequisites, is dropped, so make runs the recipe without building
// first.
std::filesystem::path makefileOfRun(TempDir& dir) {
  std::ifstream in(kSource + "/Makefile");
  std::string recipe;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("run:", 0) == 0) {
      inside = true;
      continue;
    }
    if (!inside) continue;
    // The first blank or unindented line ends the recipe, which keeps the commands of later
    // targets out.
    if (line.empty() || line[0] != '\t') break;
    recipe += line + "\n";
  }
  EXPECT_FALSE(recipe.empty()) << "the Makefile has no run target";
  return dir.write("Makefile", "run:\n" + recipe);
}

TEST(HonestOutcomes, AnAppThatEndsUnderTheConsoleIsNamedAndTheTerminalLeftClean) {
  struct Case {
    const char* how;
    const char* said;
  };
  const Case cases[] = {{"killed", "the app ended (signal 9)"}, {"stopped", "the app was stopped"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    TempDir dir;
    // A new root for each case, so the second run starts its own app and doesn't meet what the
    // killed one left.
    auto root = dir.path() / "root";
    // As a person's make run: a make run from within make (make test) would name its folders.
    Terminal make(
        {"/usr/bin/make", "--no-print-directory", "-f", makefileOfRun(dir).string(), "run"},
        {{"TVX_SYSTEM_ROOT", root.string()}, {"BUILD_DIR", TVX_BUILD_DIR}}, kSource);
    ASSERT_TRUE(make.waitFor(kPrompt)) << make.text();
    pid_t pid = appPid(make.text());
    ASSERT_GT(pid, 0) << make.text();
    // Left without Enter on purpose: the app must end while a half-typed line is on the screen,
    // since the clean-up of that line is checked below.
    make.type("print mess");  // a line being typed
    ASSERT_TRUE(make.waitFor("print mess"));
    if (c.how == std::string("killed")) {
      ::kill(pid, SIGKILL);
    } else {
      // Stops the app from a second process on the same root, so the console under test learns of
      // it from outside.
      Process stop({TVX_UI, "--system-root", root.string(), "--stop"}, dir.path(), "stop");
      EXPECT_EQ(stop.exitStatus(), 0);
    }
    ASSERT_TRUE(make.waitFor(c.said)) << make.text();
    // Under make the run ends with 0, though the script by itself gives 3, as the end of this test
    // shows.
    EXPECT_EQ(make.exitStatus(), 0) << "the console said it; make adds no error";
    std::string text = make.text();
    EXPECT_THAT(text, Not(HasSubstr("make:")));
    EXPECT_THAT(text, Not(HasSubstr("Killed")));
    // The prompt drawn again below the line is taken away: nothing is left glued to it.
    std::string raw = make.raw();
    // Raw output is needed here because the check is about control sequences. The last prompt
    // drawn is the one that has to disappear.
    std::string after = raw.substr(raw.rfind(kPrompt));
    // Carriage return, then "erase to the end of the display": together they remove the prompt and
    // the half-typed line.
    EXPECT_THAT(after, HasSubstr("\r\x1b[J")) << after;
    // From the erase on, no visible character may follow, or the shell's next prompt would stand
    // behind it.
    EXPECT_EQ(plainText(after.substr(after.find("\r\x1b[J"))), "") << after;
  }

  // Without make, the run's status is the console's own.
  TempDir dir;
  auto root = dir.path() / "root";
  Terminal run({kSource + "/scripts/run.sh"},
               {{"TVX_SYSTEM_ROOT", root.string()}, {"BUILD_DIR", TVX_BUILD_DIR}}, kSource);
  ASSERT_TRUE(run.waitFor(kPrompt)) << run.text();
  pid_t pid = appPid(run.text());
  ASSERT_GT(pid, 0) << run.text();
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(run.waitFor("the app ended (signal 9)")) << run.text();
  EXPECT_EQ(run.exitStatus(), 3);
}

TEST(HonestOutcomes, AScriptForTheOtherModeIsNotRun) {
  ConsoleMachine machine;
  ASSERT_TRUE(machine.launch());
  auto other = machine.write("other.txt", "# mode: packet-tunnel\nprint message=never\n");
  Terminal refused({TVX_UI, "--system-root", machine.root.string(), "--script", other.string()});
  // A script that is refused before it starts gives 2, unlike a step that fails while running.
  EXPECT_EQ(refused.exitStatus(), 2);
  EXPECT_THAT(refused.text(),
              HasSubstr(other.string() + ": line 1: the script is for packet-tunnel mode, and the "
                                         "app runs in helper mode: not run"));
  auto same = machine.write("same.txt", "# mode: helper\nprint message=ran\n");
  Terminal ran({TVX_UI, "--system-root", machine.root.string(), "--script", same.string()});
  EXPECT_EQ(ran.exitStatus(), 0) << ran.text();
  // Both scripts went to the same app, so comparing its whole output also proves that "never" was
  // not printed.
  EXPECT_EQ(machine.app->output(), "ran\n") << "nothing of the other script ran";
}

TEST(HonestOutcomes, TheListingOfARejectedScriptShowsItsWarningsToo) {
  ConsoleMachine machine;
  ASSERT_TRUE(machine.launch());
  // One line of each kind: a valid one, one that merely draws a warning and one that is an error.
  auto script = machine.write("rejected.txt",
                              "print message=first\n"
                              "on useProxy=false\n"
                              "frobnicate\n");
  Terminal console({TVX_UI, "--system-root", machine.root.string(), "--script", script.string()});
  EXPECT_EQ(console.exitStatus(), 2);
  std::string text = console.text();
  EXPECT_THAT(text, HasSubstr("line 2: warning: useProxy=false switches it on"));
  EXPECT_THAT(text, HasSubstr("line 3: unknown command frobnicate"));
  EXPECT_THAT(text, HasSubstr("not run (1 problem)"));
  EXPECT_EQ(machine.app->output(), "");
}

TEST_F(FakeAppTerminal, AMistypedSecretKeyIsWarnedBeforeTheSecretIsAskedAndEmptyOnesAsMissing) {
  ASSERT_TRUE(start());
  // uid is absent and token is misspelt, so the console has to ask for both, uid first.
  console->type("set_token tokne=x app=a device=d version=1\r");
  ASSERT_TRUE(console->waitFor("uid (not shown): ")) << console->text();
  std::string text = console->text();
  auto warned = text.find(
      "set_token does not read the key tokne: the app ignores it (did you "
      "mean token?)");
  ASSERT_NE(warned, std::string::npos) << text;
  // The warning must stand above the first question, while the person can still break off before
  // typing a secret.
  EXPECT_LT(warned, text.find("uid (not shown): "));
  console->type("\r");  // nothing: an empty uid
  ASSERT_TRUE(console->waitFor("token (not shown): "));
  console->type("t-s3cr3t\r");
  ASSERT_TRUE(console->waitFor("warning: uid is empty")) << console->text();
  auto calls = app.waitForCalls(1);
  ASSERT_EQ(calls.size(), 1u);
  // The empty uid is sent as it is: the warning informs and doesn't hold the call back.
  EXPECT_EQ(calls[0].arguments["uid"], "");
  prompt(2);
  // Now the empty uid is on the line itself. The warning has to come a second time, hence the
  // count of 2 below.
  console->type("set_token app=a uid= token=t device=d version=1\r");
  ASSERT_TRUE(console->waitFor("warning: uid is empty", 2)) << console->text();
  EXPECT_THAT(console->text(), Not(HasSubstr("s3cr3t")));
}

TEST(HonestOutcomes, OnBeforeTheSettingsInPacketTunnelModeIsShownAsNotStarted) {
  ConsoleMachine machine(ConsoleMachine::Mode::packetTunnel);
  ASSERT_TRUE(machine.launch());
  auto console = consoleOn(machine);
  ASSERT_TRUE(console->waitFor(kPrompt));
  console->type("on\r");
  ASSERT_TRUE(console->waitFor("without set_hive, set_token, set_force_routing from this console)"))
      << console->text();
  // The app's "ok" must stay visible on its own line, followed by the console's timed line saying
  // that no tunnel started, so that "ok" isn't taken for success.
  EXPECT_THAT(console->text(),
              ::testing::ContainsRegex("\nok\n[0-9:]+ tunnel not started \\(\"on\" answered ok"));
  console->type("status\r");
  ASSERT_TRUE(console->waitFor("server: ")) << console->text();
  EXPECT_THAT(console->text(), HasSubstr("tunnel: not started since"));
  // And indeed nothing was started.
  EXPECT_THAT(readFile(machine.root / "var/log/PacketTunnel.jsonl"),
              Not(HasSubstr("\"event\":\"start\"")));
  console->type("exit\r");
  EXPECT_EQ(console->exitStatus(), 0);
}

TEST(HonestOutcomes, HelpIsNeitherAnErrorNorMaskedInTheReport) {
  ConsoleMachine machine;
  ASSERT_TRUE(machine.launch());
  auto console = consoleOn(machine);
  ASSERT_TRUE(console->waitFor(kPrompt));
  console->type("help\r");
  ASSERT_TRUE(console->waitFor("Ctrl-D on an empty line leaves."));
  console->type("help set_token\r");
  ASSERT_TRUE(console->waitFor("the console asks for it"));
  auto archive = machine.dir / "help.tar";
  console->type("report " + archive.string() + "\r");
  ASSERT_TRUE(console->waitFor("wrote " + archive.string())) << console->text();
  std::string text = console->text();
  // The help texts are still on the screen above, so the search is limited to what follows the
  // report's last title.
  std::string summary = text.substr(text.rfind("Tarvenix support report"));
  EXPECT_THAT(summary, Not(HasSubstr("tarvenix-ui.log:"))) << summary;
  // Extracts the one transcript file to standard output, leaving nothing on the disk.
  Process transcript(
      {"/usr/bin/tar", "-xOf", archive.string(), "tarvenix-report/var/log/tarvenix-ui.log"},
      machine.dir, "transcript");
  EXPECT_EQ(transcript.exitStatus(), 0);
  // The help names secret keys with "..." as their values. These must come through as written and
  // not be masked like real secrets.
  EXPECT_THAT(transcript.output(), HasSubstr("set_token app=... uid=... token=... device=..."));
  EXPECT_THAT(transcript.output(),
              HasSubstr("uid: without it (or with a value from the history) the console asks"));
  console->type("exit\r");
  EXPECT_EQ(console->exitStatus(), 0);
}

}  // namespace
}  // namespace tvx::testing
