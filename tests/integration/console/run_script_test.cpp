// What `make run`, `make stop` and `make report` do, through the scripts they run, on this
// build and a fresh system root: both modes, scripts, a second run on a running root, a start
// that fails, Ctrl-C at the console of a run under make, stopping what runs, the report.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "console_support.h"

namespace tvx::testing {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the project's shell scripts as separate processes against a temporary system root and
// judges them by exit status, output and the app's log. The fixture's script() prepares the
// environment and the standard input, and appRuns() tells whether an app accepts connections on
// the root. Tests that need a console to stay open feed it through a FIFO and hold the writing
// end, so its input ends when they choose. Whatever still runs after a test is stopped in
// TearDown, before the temporary folder goes away.
const std::string kSource = TVX_SOURCE_DIR;

class RunScriptTest : public ::testing::Test {
 protected:
  // Just a path: the fixture doesn't create the folder, so a test that wants files in it before
  // the first run has to make it.
  std::filesystem::path root() const { return dir.path() / "root"; }
  std::filesystem::path appSocket() const { return root() / "var/run/com.tarvenix.mac.socket"; }
  std::filesystem::path log() const { return root() / "var/log/Tarvenix.log"; }

  // scripts/NAME with `settings` (NAME=VALUE) in its environment, from the source folder, with
  // standard input from `input` (or /dev/null).
  std::unique_ptr<Process> script(const std::string& name, std::vector<std::string> settings,
                                  const std::string& label,
                                  const std::filesystem::path& input = "/dev/null") {
    // The shell gets the source folder as $0 and the input as $1. It changes folder, shifts the
    // input away and replaces itself with the rest of the arguments, so no extra shell stays
    // between the test and the script. If the input is a FIFO, the redirection waits until someone
    // opens it for writing.
    std::vector<std::string> args{"/bin/sh",
                                  "-c",
                                  "cd \"$0\" && input=\"$1\" && shift && exec \"$@\" < \"$input\"",
                                  kSource,
                                  input.string(),
                                  "/usr/bin/env",
                                  "TVX_SYSTEM_ROOT=" + root().string(),
                                  std::string("BUILD_DIR=") + TVX_BUILD_DIR};
    // env reads NAME=VALUE arguments up to the first one without an equals sign and runs that, so
    // the settings must stand before the script's name. A setting given twice takes its last
    // value, so a test could override the two above.
    args.insert(args.end(), settings.begin(), settings.end());
    args.push_back("scripts/" + name);
    return std::make_unique<Process>(args, dir.path(), label);
  }

  std::filesystem::path write(const std::string& name, const std::string& content) {
    return dir.write(name, content);
  }

  // Whether an app takes connections on the root now.
  bool appRuns() { return Connection(appSocket()).ok(); }

  // Runs after a failed assertion too, so an early return from a test leaves no app behind on the
  // root. The status is fetched but not checked, since often nothing is left to stop.
  void TearDown() override {
    Process stop({TVX_UI, "--system-root", root().string(), "--stop"}, dir.path(), "teardown");
    stop.exitStatus();
  }

  TempDir dir;
};

TEST_F(RunScriptTest, RunsAScriptInEachModeAndQuitsTheAppItStarted) {
  struct Case {
    const char* mode;
    const char* steps;
    int status;
  };
  // The third case expects a status that helper mode doesn't give: the step fails, the run ends
  // with 1 and the print after it must not happen.
  const Case cases[] = {
      {"helper", "print message=hello-helper\nget_status => not-implemented\n", 0},
      {"packet-tunnel", "print message=hello-packet-tunnel\nget_status => false\n", 0},
      {"helper", "get_status => true\nprint message=never\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto steps = write("steps.txt", c.steps);
    auto run = script("run.sh", {std::string("MODE=") + c.mode, "SCRIPT=" + steps.string()}, "run");
    EXPECT_EQ(run->exitStatus(), c.status) << run->output() << run->errors();
    EXPECT_THAT(run->output(), HasSubstr(std::string("in ") + c.mode + " mode"));
    // The next case depends on this as well: a run with SCRIPT= is refused while an app is still
    // there.
    EXPECT_FALSE(appRuns()) << "the app this run started has quit";
  }
  // The cases share one root, so the log holds the lines of all three runs by now.
  EXPECT_THAT(readFile(log()), HasSubstr("hello-helper\n"));
  EXPECT_THAT(readFile(log()), HasSubstr("hello-packet-tunnel\n"));
  EXPECT_THAT(readFile(log()), Not(HasSubstr("never")));

  auto wrong = script("run.sh", {"MODE=sideways"}, "wrong");
  EXPECT_EQ(wrong->exitStatus(), 2);
  EXPECT_THAT(wrong->errors(), HasSubstr("MODE is helper or packet-tunnel"));
}

TEST_F(RunScriptTest, ASecondRunAttachesToTheRunningAppAndLeavesItRunning) {
  auto fifo = dir.path() / "first-input";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto first = script("run.sh", {}, "first", fifo);
  // Opening for writing blocks until the script's shell opens the reading end, so the two meet
  // here. O_CLOEXEC keeps processes started later from inheriting this end. If they held it,
  // closing it below would not end the first console's input.
  int keepOpen = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // the first console's input
  ASSERT_GE(keepOpen, 0);
  // Waits until the first app listens. A second run started earlier might find no app to attach
  // to.
  ASSERT_NE(connectWhenListening(appSocket()), nullptr);

  auto typed = write("second-input.txt", "print message=from-second\nexit\n");
  auto second = script("run.sh", {}, "second", typed);
  EXPECT_EQ(second->exitStatus(), 0) << second->errors();
  EXPECT_THAT(second->output(), HasSubstr("Tarvenix already runs on " + root().string()));
  EXPECT_THAT(second->output(), HasSubstr("leaves it running when it ends"));
  EXPECT_TRUE(appRuns());
  EXPECT_TRUE(first->running());

  auto steps = write("steps.txt", "print message=scripted\n");
  auto scripted = script("run.sh", {"SCRIPT=" + steps.string()}, "scripted");
  // The refusal must leave the running app alone: it is checked here by the app still answering
  // and at the end by "scripted" missing from the log.
  EXPECT_EQ(scripted->exitStatus(), 1);
  EXPECT_THAT(scripted->errors(), HasSubstr("SCRIPT= runs against a freshly started app"));
  EXPECT_TRUE(appRuns());

  // The first console's input ends: its run quits the app it started.
  ::close(keepOpen);
  // End of input counts as a normal way to leave the console, so the run gives 0.
  EXPECT_EQ(first->exitStatus(), 0) << first->errors();
  EXPECT_FALSE(appRuns());
  EXPECT_THAT(readFile(log()), HasSubstr("from-second\n"));
  EXPECT_THAT(readFile(log()), Not(HasSubstr("scripted")));
}

TEST_F(RunScriptTest, StrictOneIsTheConsolesStrictAndADaemonLeftRunningIsNamed) {
  auto warned = write("warned.txt", "print message=warned\non useProxy=false\n");
  auto strict = script("run.sh", {"STRICT=1", "SCRIPT=" + warned.string()}, "strict");
  EXPECT_EQ(strict->exitStatus(), 2);
  EXPECT_THAT(strict->errors(), HasSubstr("line 2: warning: useProxy=false switches it on"));
  EXPECT_THAT(readFile(log()), Not(HasSubstr("warned")));

  // "access" has the helper installed and its daemon started; the app quits, the daemon stays.
  auto access = write("access.txt", "access => ok\n");
  auto run = script("run.sh", {"SCRIPT=" + access.string()}, "access");
  EXPECT_EQ(run->exitStatus(), 0) << run->errors();
  EXPECT_THAT(run->output(),
              ContainsRegex("The helper daemon still runs on .* \\(pid [0-9]+\\), as "
                            "a system daemon does; make stop stops it\\."));
  EXPECT_FALSE(appRuns());
}

TEST_F(RunScriptTest, AFailedStartShowsOnlyThisRunsLinesOfTheLog) {
  std::filesystem::create_directories(log().parent_path());
  // The temporary stream closes at the end of the statement, so the line is in the file before the
  // first run starts.
  std::ofstream(log()) << "a line of an earlier run\n";
  // Two failing starts in a row: in the second round the log already holds the first one's
  // complaint about "bogus", which must not be shown again.
  for (const char* answer : {"bogus", "sideways"}) {
    auto run = script("run.sh", {std::string("APP_ARGS=--authorization ") + answer}, "failed");
    // The run gives 1 of its own, while the app's status, 2, appears in the message.
    EXPECT_EQ(run->exitStatus(), 1);
    EXPECT_THAT(run->errors(), HasSubstr("The app did not start (exit status 2)"));
    EXPECT_THAT(run->errors(), HasSubstr(std::string("--authorization: ") + answer));
    EXPECT_THAT(run->errors(), Not(HasSubstr("earlier run")));
    EXPECT_THAT(run->errors(),
                Not(HasSubstr(answer == std::string("bogus") ? "sideways" : "bogus")));
  }
}

// A make of its own, whose run target is the one of the project's Makefile without the build:
// make ends on Ctrl-C ("Interrupt") when the signal reaches it.
TEST_F(RunScriptTest, CtrlCAtTheConsoleOfARunUnderMakeEndsNothing) {
  // The recipe names the script by a relative path, so make has to run from the source folder,
  // which is the terminal's last argument.
  auto makefile = write("Makefile", "run:\n\t@scripts/run.sh\n");
  Terminal make({"/usr/bin/make", "-s", "-f", makefile.string(), "run"},
                {{"TVX_SYSTEM_ROOT", root().string()}, {"BUILD_DIR", TVX_BUILD_DIR}}, kSource);
  ASSERT_TRUE(make.waitFor("tarvenix> ")) << make.text();
  make.type("sleep 3600\r");
  // Ctrl-C must arrive during the sleep. Until the transcript has the line, it might still be at
  // the prompt, where Ctrl-C merely drops it.
  ASSERT_TRUE(fileHolds(root() / "var/log/tarvenix-ui.log", "> sleep 3600"));
  make.type("\x03");
  ASSERT_TRUE(make.waitFor("interrupted")) << make.text();
  ASSERT_TRUE(make.waitFor("tarvenix> ", 2));
  make.type("print message=still-here\r");
  // The third prompt shows that the print has been dealt with, so what follows tests a console
  // that went on working after Ctrl-C.
  ASSERT_TRUE(make.waitFor("tarvenix> ", 3));
  EXPECT_TRUE(appRuns());
  make.type("exit\r");
  EXPECT_EQ(make.exitStatus(), 0) << make.text();
  // The search is case-sensitive: the console's own "interrupted" is on the screen and doesn't
  // match, while make's "Interrupt" would.
  EXPECT_THAT(make.text(), Not(HasSubstr("Interrupt")));
  EXPECT_THAT(readFile(log()), HasSubstr("still-here\n"));
  EXPECT_FALSE(appRuns());
}

TEST_F(RunScriptTest, StopQuitsTheAppAndItsHelperDaemonAndRemovesStaleSockets) {
  auto fifo = dir.path() / "input";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto run = script("run.sh", {}, "run", fifo);
  int input = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(input, 0);
  ASSERT_NE(connectWhenListening(appSocket()), nullptr);
  // "access" installs the helper and starts its daemon on demand.
  std::string access = "access\n";
  // The command goes straight into the FIFO as if typed. The size check makes sure that the whole
  // line went in.
  ASSERT_EQ(::write(input, access.data(), access.size()), static_cast<ssize_t>(access.size()));
  auto helperSocket = root() / "var/run/com.tarvenix.mac.helper.socket";
  // Stopping before the daemon listens would leave nothing to show that stop ends it, so the test
  // waits for its socket first.
  ASSERT_NE(connectWhenListening(helperSocket), nullptr);

  auto stop = script("stop.sh", {}, "stop");
  EXPECT_EQ(stop->exitStatus(), 0) << stop->output() << stop->errors();
  EXPECT_THAT(stop->output(), HasSubstr("stopped the app (pid"));
  EXPECT_THAT(stop->output(), HasSubstr("stopped the helper daemon (pid"));
  EXPECT_FALSE(appRuns());
  EXPECT_FALSE(Connection(helperSocket).ok());
  // Sockets alone are collected, as other files in the folder are no concern of this test.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(root() / "var/run")) {
    if (entry.is_socket()) left.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(left, ::testing::IsEmpty());
  // The console whose app went away says so and fails; its run ends with it.
  EXPECT_EQ(run->exitStatus(), 3);
  // The FIFO is still open for writing at this point, so the run ended because the app went away
  // and not because its input did.
  EXPECT_THAT(run->output(), HasSubstr("the app was stopped"));
  ::close(input);

  auto again = script("stop.sh", {}, "again");
  // Stopping an idle root is no error, so stop can be repeated.
  EXPECT_EQ(again->exitStatus(), 0);
  EXPECT_THAT(again->output(), HasSubstr("nothing runs on " + root().string()));
}

TEST_F(RunScriptTest, ReportWritesTheArchiveWithoutSecrets) {
  // The two secrets are written in different ways, "uid=" joined and "token = " with spaces,
  // because both forms have to be masked. They share the ending S3CRET, so one search finds
  // either.
  auto steps = write("steps.txt",
                     "access\n"
                     "set_token app=a uid=RUN-UID-S3CRET token = RUN-TOKEN-S3CRET device=d "
                     "version=1\n");
  auto run = script("run.sh", {"SCRIPT=" + steps.string()}, "run");
  EXPECT_EQ(run->exitStatus(), 0) << run->output() << run->errors();
  auto archive = dir.path() / "report.tar";
  // The run above has already quit its app, so the report is made from what is left on the root.
  auto report = script("report.sh", {"REPORT=" + archive.string()}, "report");
  EXPECT_EQ(report->exitStatus(), 0) << report->errors();
  EXPECT_THAT(report->output(), HasSubstr("mode: helper (bundle"));
  EXPECT_THAT(report->output(),
              ContainsRegex("helper: installed \\(.*\\), version 1.0.0 \\(100\\)"));
  EXPECT_THAT(report->output(), HasSubstr("wrote " + archive.string()));
  std::string bytes = readFile(archive);
  // Finding a file name in the raw bytes shows that the archive can be searched as text. Without
  // that, the missing secret below would prove little.
  EXPECT_THAT(bytes, HasSubstr("tarvenix-report/var/log/Tarvenix.log"));
  EXPECT_THAT(bytes, Not(HasSubstr("S3CRET")));
}

}  // namespace
}  // namespace tvx::testing
