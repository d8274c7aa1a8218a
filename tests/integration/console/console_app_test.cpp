// The console against the app of this build: scripts checked before they run, honest closing
// lines, frames too large refused, a time-limit answer of the real host shown as such, the
// support report without secrets, the simulated system's diagnostic lines, TVX_SYSTEM_ROOT.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "console_support.h"

namespace tvx::testing {
namespace {

using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The form of the platform's own log lines: "2026-12-14 12:00:00.123 Tarvenix[4242:4243] ".
constexpr const char* kDiagnosticPrefix =
    "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} Tarvenix\\[[0-9]+:[0-9]+\\] ";

TEST(ConsoleScript, EveryLineIsCheckedBeforeTheFirstRuns) {
  ConsoleMachine machine;
  ASSERT_TRUE(machine.launch());
  auto console = machine.script("broken",
                                "print message=first\n"
                                "# a comment\n"
                                "set_hive ip=1 port=2 hive=h\n"
                                "print message=\"unterminated\n"
                                "frobnicate now\n");
  EXPECT_EQ(console->exitStatus(), 2);
  EXPECT_THAT(console->errors(), HasSubstr("line 4: a quote is not closed"));
  EXPECT_THAT(console->errors(), HasSubstr("line 5: unknown command frobnicate"));
  EXPECT_THAT(console->errors(), HasSubstr("not run (2 problems)"));
  // Nothing ran: the app printed nothing.
  auto check = machine.script("probe", "print message=probe\n");
  EXPECT_EQ(check->exitStatus(), 0);
  EXPECT_EQ(machine.app->output(), "probe\n");
}

TEST(ConsoleScript, StrictRefusesAScriptWithAWarningBeforeItRuns) {
  ConsoleMachine machine;
  ASSERT_TRUE(machine.launch());
  auto script = machine.write("warned.txt",
                              "print message=first\n"
                              "on useProxy=false\n"
                              "set_token app=a token=t device=d version=1\n");
  auto strict = machine.console({"--strict", "--script", script.string()}, "strict");
  EXPECT_EQ(strict->exitStatus(), 2);
  EXPECT_THAT(strict->errors(), HasSubstr("line 2: warning: useProxy=false switches it on"));
  EXPECT_THAT(strict->errors(),
              HasSubstr("line 3: warning: nothing will reach the tunnel: uid is"));
  EXPECT_THAT(machine.app->output(), Not(HasSubstr("first")));

  // Without --strict the same script runs, with the warnings shown where they apply.
  auto lenient = machine.console({"--script", script.string()}, "lenient");
  lenient->exitStatus();
  EXPECT_THAT(lenient->output(), HasSubstr("warning: useProxy=false switches it on"));
  EXPECT_THAT(machine.app->output(), HasSubstr("first"));
}

TEST(ConsoleClosing, TheEndOfAScriptOrOfInputSaysNothingOfTheApp) {
  ConsoleMachine machine;
  ASSERT_TRUE(machine.launch());
  auto scripted = machine.script("scripted", "print message=one\n");
  EXPECT_EQ(scripted->exitStatus(), 0);
  auto piped = machine.piped("piped", "print message=one\n");
  EXPECT_EQ(piped->exitStatus(), 0);
  for (const auto* console : {scripted.get(), piped.get()}) {
    EXPECT_THAT(console->output() + console->errors(), Not(HasSubstr("closed the connection")));
  }
  EXPECT_TRUE(machine.app->running());
}

TEST(ConsoleClosing, AnAppThatGoesAwayIsReportedAndTheConsoleFails) {
  ConsoleMachine machine;
  ASSERT_TRUE(machine.launch());
  Terminal console({TVX_UI, "--system-root", machine.root.string()});
  ASSERT_TRUE(console.waitFor("tarvenix> "));
  machine.app->signal(SIGKILL);
  // Its own: the console is not the app's parent (make run, which is, tells it the signal).
  ASSERT_TRUE(console.waitFor("the app ended without quitting (killed, or it crashed)"))
      << console.text();
  EXPECT_EQ(console.exitStatus(), 3);

  // A script whose app goes away while it waits fails there, at once.
  ASSERT_TRUE(machine.launch());
  auto scripted = machine.script("waits", "sleep 600\nprint message=after\n");
  auto transcript = machine.root / "var/log/tarvenix-ui.log";
  ASSERT_TRUE(fileHolds(transcript, "> sleep 600")) << "the step begins";
  machine.app->signal(SIGKILL);
  EXPECT_EQ(scripted->exitStatus(), 3);
  EXPECT_THAT(scripted->output(), HasSubstr("the app ended without quitting"));
  EXPECT_THAT(scripted->errors(), HasSubstr("line 1 failed"));

  // A script that quits the app ends there, and says only that.
  ASSERT_TRUE(machine.launch());
  auto quits = machine.script("quits", "quit\n");
  EXPECT_EQ(quits->exitStatus(), 0);
  EXPECT_THAT(quits->output(), HasSubstr("the app has quit"));
  EXPECT_THAT(quits->output(), Not(HasSubstr("closed the connection")));
  // The quit took the app's socket file with it.
  EXPECT_EQ(machine.app->exitStatus(), 0);
  EXPECT_FALSE(std::filesystem::exists(machine.appSocket()));
}

TEST(ConsoleLimits, AValueLargerThanAFrameIsRefusedWithTheReason) {
  ConsoleMachine machine;
  ASSERT_TRUE(machine.launch());
  std::string big(20 * 1024 * 1024, 'b');
  auto console = machine.script("big", "print message=" + big + "\nprint message=small\n");
  EXPECT_EQ(console->exitStatus(), 1);
  EXPECT_THAT(console->output(),
              ContainsRegex("not sent: the call would be a frame of 20,97[0-9],[0-9]{3} bytes; "
                            "a frame carries at most 16,777,216 bytes \\(16 MiB\\)"));
  EXPECT_THAT(console->output(), Not(HasSubstr("no reply")));
  // Neither the screen nor the transcript gets the line whole.
  EXPECT_LT(console->output().size(), 64u * 1024);
  EXPECT_LT(std::filesystem::file_size(machine.root / "var/log/tarvenix-ui.log"), 64u * 1024);
  // The app never saw it and goes on serving.
  auto after = machine.script("small", "print message=small\n");
  EXPECT_EQ(after->exitStatus(), 0);
  EXPECT_EQ(machine.app->output(), "small\n");
}

// The host's own 5-second limit, with a helper daemon that holds every reply back: the only
// real wait in these tests, and it measures nothing.
TEST(ConsoleHonesty, AnAnswerOfTheHostsTimeLimitIsShownForWhatItIs) {
  ConsoleMachine machine;
  ASSERT_TRUE(machine.startDaemon({"--hold-every", "1", "--hold-ms", "60000"}));
  ASSERT_TRUE(machine.launch());
  auto console = machine.script("held", "on tlsMode=1\n");
  EXPECT_EQ(console->exitStatus(), 0) << console->output() << console->errors();
  EXPECT_THAT(console->output(),
              ContainsRegex("\nok \\(after [5-9]\\.[0-9] s: the time limit answered; the helper "
                            "did not reply\\)\n"));
  EXPECT_THAT(console->output(),
              HasSubstr("tunnel state unknown (\"on\" answered by the time limit"));
  // Quitting would wait the host's 5 s for the held "off": end it here instead.
  machine.app->signal(SIGKILL);
}

// Whether `text` holds any of `secrets`.
std::vector<std::string> secretsIn(const std::string& text,
                                   const std::vector<std::string>& secrets) {
  std::vector<std::string> found;
  for (const auto& secret : secrets) {
    if (text.find(secret) != std::string::npos) found.push_back(secret);
  }
  return found;
}

TEST(ConsoleReport, HoldsWhatSupportAsksForAndNoTokenOrUid) {
  for (auto mode : {ConsoleMachine::Mode::helper, ConsoleMachine::Mode::packetTunnel}) {
    ConsoleMachine machine(mode);
    ASSERT_TRUE(machine.launch());
    const std::vector<std::string> secrets{"u1d-S3CRET", "t0ken-S3CRET", "typo-S3CRET"};
    std::string report = (machine.dir / "in-session.tar").string();
    auto console = machine.script(
        "session",
        "init app=tarvenix device_name=laptop\n"
        "access\n"
        "set_token app=tarvenix uid = u1d-S3CRET token= t0ken-S3CRET device=laptop version=1.0\n"
        "set_hive ip=203.0.113.10 port=443 hive=eu-west\n"
        "set_force_routing state=on\n"
        "on tlsMode=1\n"
        "set_token tokne=typo-S3CRET\n"
        "print message=\"the uid=u1d-S3CRET and token:t0ken-S3CRET\"\n"
        "open-url https://tarvenix.com/in?token=t0ken-S3CRET\n"
        "report " +
            report + "\n");
    EXPECT_EQ(console->exitStatus(), 0) << console->output() << console->errors();
    EXPECT_THAT(secretsIn(console->output(), secrets), ::testing::IsEmpty());
    EXPECT_THAT(console->output(), HasSubstr("wrote " + report));

    // The app's output where make run keeps it.
    std::ofstream(machine.root / "var/log/Tarvenix.log")
        << machine.app->output() << machine.app->errors();
    // make report, after the session, from outside it.
    std::string outside = (machine.dir / "outside.tar").string();
    auto made =
        machine.console({"--report", outside, "--bundle", machine.bundle.string()}, "report");
    EXPECT_EQ(made->exitStatus(), 0) << made->errors();
    EXPECT_THAT(made->output(),
                AllOf(HasSubstr(mode == ConsoleMachine::Mode::helper ? "mode: helper"
                                                                     : "mode: packet-tunnel"),
                      HasSubstr("app: running, pid")));

    for (const auto& archive : {report, outside}) {
      SCOPED_TRACE(archive);
      std::string bytes = readFile(archive);
      EXPECT_THAT(secretsIn(bytes, secrets), ::testing::IsEmpty());
      // A real tar reads it: the summary first, then the logs and journals.
      Process list({"/usr/bin/tar", "-tf", archive}, machine.dir, "list");
      EXPECT_EQ(list.exitStatus(), 0) << list.errors();
      EXPECT_THAT(list.output(), StartsWith("tarvenix-report/SUMMARY.txt\n"));
      for (const char* file : {"var/log/tarvenix-ui.log", "bundle/Info.plist"}) {
        EXPECT_THAT(list.output(), HasSubstr("tarvenix-report/" + std::string(file))) << file;
      }
      if (archive == outside) {
        EXPECT_THAT(list.output(), HasSubstr("var/log/Tarvenix.log"));
      }
      EXPECT_THAT(list.output(),
                  HasSubstr(mode == ConsoleMachine::Mode::helper
                                ? "tarvenix-report/var/log/com.tarvenix.mac.helper.jsonl"
                                : "tarvenix-report/var/log/PacketTunnel.jsonl"));
      Process summary({"/usr/bin/tar", "-xOf", archive, "tarvenix-report/SUMMARY.txt"}, machine.dir,
                      "summary");
      EXPECT_EQ(summary.exitStatus(), 0);
      EXPECT_THAT(summary.output(),
                  HasSubstr("versions: app 1.0.0 (100), bundled helper 1.0.0 (100)"));
      if (mode == ConsoleMachine::Mode::helper) {
        EXPECT_THAT(summary.output(), HasSubstr("helper: installed"));
        EXPECT_THAT(summary.output(), HasSubstr("helper daemon: reachable"));
      }
    }
  }
}

// A token typed alone, or printed without its key, is masked wherever the session shows or
// keeps it: the screen, the transcript, the history, the report, whose check looks for the
// values themselves. Piped lines are typed before the session knows them, so the token is
// given first; a script's values are known before its first line runs.
TEST(ConsoleReport, ValuesTheSessionKnowsAreMaskedEvenWithoutTheirKey) {
  ConsoleMachine machine(ConsoleMachine::Mode::helper);
  ASSERT_TRUE(machine.launch());
  const std::vector<std::string> secrets{"u1d-ALONE-S3CRET", "t0ken-ALONE-S3CRET", "A B"};
  std::string report = (machine.dir / "alone.tar").string();
  auto piped = machine.piped(
      "alone",
      "set_token app=tarvenix uid=u1d-ALONE-S3CRET token=t0ken-ALONE-S3CRET device=d version=1\n"
      "t0ken-ALONE-S3CRET\n"
      "print message=t0ken-ALONE-S3CRET\n"
      "print message=\"the uid is u1d-ALONE-S3CRET\"\n"
      "print \"uid\"=\"A B\"\n"
      "history\n"
      "report " +
          report + "\n");
  EXPECT_EQ(piped->exitStatus(), 0) << piped->output() << piped->errors();
  EXPECT_THAT(piped->output(), HasSubstr("error: unknown command ***"));
  EXPECT_THAT(piped->output(), HasSubstr("2  print message=***"));
  EXPECT_THAT(piped->output(), HasSubstr("checked for the 3 values given in this session"));
  EXPECT_THAT(secretsIn(piped->output() + piped->errors(), secrets), ::testing::IsEmpty());
  std::string transcript = readFile(machine.root / "var/log/tarvenix-ui.log");
  EXPECT_THAT(transcript, HasSubstr("> print message=***"));
  EXPECT_THAT(secretsIn(transcript, secrets), ::testing::IsEmpty()) << transcript;
  EXPECT_THAT(secretsIn(readFile(report), secrets), ::testing::IsEmpty());
  // The app itself printed the token: its output holds it, and the session's report does not.
  EXPECT_THAT(machine.app->output(), HasSubstr("t0ken-ALONE-S3CRET"));

  auto scripted = machine.script("script-alone",
                                 "print message=\"early u1d-SCRIPT-S3CRET\"\n"
                                 "set_token app=a uid=u1d-SCRIPT-S3CRET token=t-SCRIPT-S3CRET "
                                 "device=d version=1\n");
  EXPECT_EQ(scripted->exitStatus(), 0) << scripted->output() << scripted->errors();
  EXPECT_THAT(scripted->output(), HasSubstr("> print message=\"early ***\""));
  EXPECT_THAT(readFile(machine.root / "var/log/tarvenix-ui.log"),
              Not(HasSubstr("u1d-SCRIPT-S3CRET")));
}

TEST(SimulatedSystemLogs, DiagnosticLinesTellTimeProcessAndThreadAndWhatWasNotServed) {
  ConsoleMachine machine(ConsoleMachine::Mode::packetTunnel);
  // A configurations file that cannot be parsed: the load fails, and the log says so.
  auto configurations = machine.root / "Library/Preferences/SystemConfiguration";
  std::filesystem::create_directories(configurations);
  std::ofstream(configurations / "vpn-configurations.json") << "{not json";
  ASSERT_TRUE(machine.launch());
  // A refused frame.
  auto hostile = connectWhenListening(machine.appSocket());
  ASSERT_NE(hostile, nullptr);
  hostile->send(Frame::around(Bytes{0x05}));
  EXPECT_TRUE(hostile->closedByPeer());
  auto console = machine.script("access", "access\n");
  console->exitStatus();
  machine.app->signal(SIGTERM);
  EXPECT_EQ(machine.app->exitStatus(), 0);
  std::string errors = machine.app->errors();
  EXPECT_THAT(errors, ContainsRegex(std::string("(^|\n)") + kDiagnosticPrefix + "app socket: "));
  EXPECT_THAT(errors, ContainsRegex(std::string("(^|\n)") + kDiagnosticPrefix +
                                    "network extension: cannot load the VPN configurations"));
  // Every line of the simulated system has the form; standard output keeps the host's own.
  std::istringstream lines(errors);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_THAT(line, ContainsRegex(std::string("^") + kDiagnosticPrefix)) << line;
  }
}

TEST(SystemRootFromTheEnvironment, TheAppAndTheConsoleHonourIt) {
  ConsoleMachine machine;
  ::setenv("TVX_SYSTEM_ROOT", machine.root.c_str(), 1);
  Process app({(machine.bundle / "Contents/MacOS/Tarvenix").string()}, machine.dir, "env-app");
  auto connected = connectWhenListening(machine.appSocket());
  auto script = machine.write("env.txt", "print message=by-environment\n");
  Process console({TVX_UI, "--script", script.string()}, machine.dir, "env-console");
  auto status = console.exitStatus();
  ::unsetenv("TVX_SYSTEM_ROOT");
  ASSERT_NE(connected, nullptr);
  EXPECT_EQ(status, 0) << console.errors();
  app.signal(SIGTERM);
  EXPECT_EQ(app.exitStatus(), 0);
  EXPECT_EQ(app.output(), "by-environment\n");
}

}  // namespace
}  // namespace tvx::testing
