// The simulated platform as a process: a probe application in a bundle of its own, driven over
// its socket and by signals.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "support/app_connection.h"

namespace tvx {
namespace {

using testing::Connection;
using ::testing::HasSubstr;
using testing::kPatience;
using ::testing::Not;
using testing::Process;
using testing::readFile;
using namespace std::chrono_literals;

// makeBundle() puts the class name in place of %PRINCIPAL%. The executable named here is the file
// name it copies the probe to.
constexpr const char* kInfoPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>CFBundleIdentifier</key><string>com.tarvenix.probe</string>
  <key>CFBundleExecutable</key><string>Tarvenix</string>
  <key>NSPrincipalClass</key><string>%PRINCIPAL%</string>
  <key>NSMainNibFile</key><string>MainMenu</string>
</dict></plist>
)";

// One visible and one hidden window, both of the probe's own class: this is where the "windows=2
// visible=1" that the tests expect after a launch comes from.
constexpr const char* kMainMenu = R"({
  "delegate": {"class": "ProbeDelegate"},
  "windows": [
    {"class": "ProbeWindow", "title": "Main", "visible": true,
     "frame": {"x": 200, "y": 200, "width": 640, "height": 400}},
    {"class": "ProbeWindow", "title": "Spare", "visible": false,
     "frame": {"x": 0, "y": 0, "width": 300, "height": 200}}
  ]
})";

// Each test gets a folder of its own with a complete Probe.app in it. The usual order is launch(),
// then connect(), which waits for the socket, then calls and events, and last a signal followed by
// exitStatus().
class AppProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp() writes the final name into it.
    char pattern[] = "/tmp/tvx-app-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    // Only the path is set here. Tests that need something inside the root, or a certain mode on
    // it, create it themselves before they launch.
    root = dir / "root";
    makeBundle(dir / "Probe.app", "NSApplication");
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Builds a working bundle around the probe and returns the path of its executable. A test can
  // pass another principal class, or spoil a file afterwards, to get a bundle that differs from a
  // good one in a single point.
  std::filesystem::path makeBundle(const std::filesystem::path& app, const std::string& principal) {
    std::filesystem::create_directories(app / "Contents/MacOS");
    std::filesystem::create_directories(app / "Contents/Resources");
    std::filesystem::copy_file(TVX_PROBE_APP, app / "Contents/MacOS/Tarvenix",
                               std::filesystem::copy_options::overwrite_existing);
    std::string info = kInfoPlist;
    // 11 is the length of "%PRINCIPAL%": nine letters and two percent signs.
    info.replace(info.find("%PRINCIPAL%"), 11, principal);
    std::ofstream(app / "Contents/Info.plist") << info;
    std::ofstream(app / "Contents/Resources/MainMenu.json") << kMainMenu;
    return app / "Contents/MacOS/Tarvenix";
  }

  std::filesystem::path executable() const { return dir / "Probe.app/Contents/MacOS/Tarvenix"; }
  std::filesystem::path socket() const { return root / "var/run/com.tarvenix.mac.socket"; }

  // The extra arguments come after --system-root. Tests that start several processes give each a
  // name of its own.
  std::unique_ptr<Process> launch(std::vector<std::string> extra = {}, std::string name = "app") {
    std::vector<std::string> args{executable().string(), "--system-root", root.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Process>(args, dir, name);
  }

  // Connects once the app listens; nullptr if it never does.
  std::unique_ptr<Connection> connect() { return connectTo(socket()); }
  std::unique_ptr<Connection> connectTo(const std::filesystem::path& path) {
    return testing::connectWhenListening(path);
  }

  // Failures come back as text instead of stopping the test, so a comparison with the expected
  // state shows what went wrong. A successful reply must carry a string, as the probe's "state"
  // does.
  std::string state(Connection& connection) {
    auto reply = connection.call("probe/app", "state");
    if (!reply) return "no reply";
    const auto* success = std::get_if<SuccessReply>(&*reply);
    return success && success->value ? *success->value->getIf<std::string>() : "bad reply";
  }

  std::filesystem::path dir;
  std::filesystem::path root;
};

TEST_F(AppProcessTest, LaunchesFromItsBundleAndServesItsChannels) {
  auto app = launch();
  auto connection = connect();
  ASSERT_NE(connection, nullptr);
  // "hello" is no method the probe treats specially, so it answers with the method's name. The
  // next call goes to a channel nobody handles.
  EXPECT_EQ(connection->call("probe/app", "hello"), MethodReply(SuccessReply{Value("hello")}));
  EXPECT_EQ(connection->call("no/such/channel", "x"), MethodReply(NotImplementedReply{}));
  // Main is the key window straight after the launch although nothing has activated the
  // application yet.
  EXPECT_EQ(state(*connection), "windows=2 visible=1 activations=0 key=Main");
  EXPECT_EQ(connection->call("probe/app", "options"), MethodReply(SuccessReply{Value("allow")}));
  // The output is compared only after the exit status is in, when the app can no longer add to it.
  app->signal(SIGTERM);
  EXPECT_EQ(app->exitStatus(), 0);
  // The hidden window is woken too, and in the order of the interface file.
  EXPECT_THAT(app->output(), HasSubstr("probe: Main awoke\nprobe: Spare awoke\n"));
  EXPECT_THAT(app->output(), HasSubstr("probe: called hello\n"));
}

TEST_F(AppProcessTest, SigtermSigintAndQuitRunTheTerminationPathAndExitWithZero) {
  struct Case {
    const char* name;
    std::function<void(Process&, Connection&)> quit;
  };
  // Three ways to ask for the same thing; the expectations below are the same for each.
  const Case cases[] = {
      {"SIGTERM", [](Process& p, Connection&) { p.signal(SIGTERM); }},
      {"SIGINT", [](Process& p, Connection&) { p.signal(SIGINT); }},
      {"quit event", [](Process&, Connection& c) { c.event("quit"); }},
  };
  for (const auto& c : cases) {
    auto app = launch({}, c.name);
    auto connection = connect();
    ASSERT_NE(connection, nullptr) << c.name;
    // An answered call proves that the app has accepted this connection, so the closing seen at
    // the end is that of a connection it really served.
    ASSERT_TRUE(connection->call("probe/app", "ping")) << c.name;
    c.quit(*app, *connection);
    EXPECT_EQ(app->exitStatus(), 0) << c.name;
    // A zero status alone would not show that the delegate was told; this line is printed from its
    // applicationWillTerminate.
    EXPECT_THAT(app->output(),
                HasSubstr("probe: will terminate (NSApplicationWillTerminateNotification)\n"))
        << c.name;
    EXPECT_TRUE(connection->closedByPeer()) << c.name;
  }
}

TEST_F(AppProcessTest, OneInstancePerSystemRoot) {
  auto first = launch({}, "first");
  // The first instance must be listening before the second starts; otherwise either of them could
  // be the one that gets refused.
  ASSERT_NE(connect(), nullptr);
  auto second = launch({}, "second");
  EXPECT_EQ(second->exitStatus(), 1);
  EXPECT_THAT(second->errors(), HasSubstr("already running on the system root"));
  std::string errors = second->errors();
  // One line break means the refusal is exactly one line.
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
  // A new connection, made after the second instance has failed, shows that it left the first
  // one's socket in place and usable.
  auto connection = connect();
  ASSERT_NE(connection, nullptr);
  EXPECT_TRUE(connection->call("probe/app", "still-here").has_value());

  // Another system root is another machine.
  auto elsewhere = std::make_unique<Process>(
      std::vector<std::string>{executable().string(), "--system-root", (dir / "other").string()},
      dir, "elsewhere");
  auto there = connectTo(dir / "other/var/run/com.tarvenix.mac.socket");
  ASSERT_NE(there, nullptr);
  EXPECT_TRUE(there->call("probe/app", "ping").has_value());
  first->signal(SIGTERM);
  elsewhere->signal(SIGTERM);
  EXPECT_EQ(first->exitStatus(), 0);
  EXPECT_EQ(elsewhere->exitStatus(), 0);
}

// A system root that another user owns or can write could hold what that user placed there
// for root to run or to listen on: the app does not start on it, and says why in one line.
TEST_F(AppProcessTest, ASystemRootThatAnotherUserCouldChangeIsRefused) {
  struct Case {
    const char* name;
    bool needsRoot;  // to give the folder away
    std::function<int()> prepare;
    std::string reason;
  };
  // Each case spoils the root in one way: 0775 adds the write bit for the group, 0757 the one for
  // others, and the last keeps the mode but changes the owner.
  const Case cases[] = {
      {"writable by the group", false, [&] { return ::chmod(root.c_str(), 0775); },
       " can be written by group or others"},
      {"writable by others", false, [&] { return ::chmod(root.c_str(), 0757); },
       " can be written by group or others"},
      {"another user's", true, [&] { return ::chown(root.c_str(), 54321, 54321); },
       " is owned by another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only root may give a folder to another user, so this case is passed over in an ordinary
    // account.
    if (c.needsRoot && ::geteuid() != 0) continue;
    // A fresh folder for each case, so that the mode or owner set by the one before cannot be the
    // cause of the refusal.
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    ASSERT_EQ(c.prepare(), 0);
    auto app = launch({}, "refused");
    EXPECT_EQ(app->exitStatus(), 1);
    std::string errors = app->errors();
    EXPECT_THAT(errors, HasSubstr("refusing the system root: " + root.string() + c.reason));
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    // The socket would go under var/run, so a missing "var" shows that the check comes before
    // anything is created in the root.
    EXPECT_FALSE(std::filesystem::exists(root / "var")) << "nothing is made inside it";
  }
  // The same folder made the administrator's again serves.
  ASSERT_EQ(::chown(root.c_str(), ::geteuid(), ::getegid()), 0);
  // In an ordinary account the last case that ran left the mode at 0757; 0755 takes the write bit
  // from others again.
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  auto app = launch();
  ASSERT_NE(connect(), nullptr);
  app->signal(SIGTERM);
  EXPECT_EQ(app->exitStatus(), 0);
}

TEST_F(AppProcessTest, WindowServerEventsReachTheDelegate) {
  auto app = launch();
  auto connection = connect();
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(connection->event("reopen"));  // a window is visible: nothing to do
  EXPECT_EQ(state(*connection), "windows=2 visible=1 activations=0 key=Main");
  ASSERT_TRUE(connection->event("close-windows"));
  // Both windows still exist after closing, and the app goes on running because the delegate
  // answers false when the last window closes.
  EXPECT_EQ(state(*connection), "windows=2 visible=0 activations=0 key=none");
  ASSERT_TRUE(connection->event("reopen"));
  // With nothing visible the delegate shows each window, makes it key and activates the
  // application: Main first, then Spare. That gives two visible windows, two activations, and
  // Spare as the key window because it came last.
  EXPECT_EQ(state(*connection), "windows=2 visible=2 activations=2 key=Spare");
  app->signal(SIGTERM);
  EXPECT_EQ(app->exitStatus(), 0);
  EXPECT_THAT(app->output(), HasSubstr("probe: reopen, visible windows: yes\n"
                                       "probe: last window closed\n"
                                       "probe: reopen, visible windows: no\n"));
}

TEST_F(AppProcessTest, AUniversalLinkIsHandedToEveryConnectedUi) {
  auto app = launch();
  auto ui = connect();
  auto other = connect();
  ASSERT_NE(ui, nullptr);
  ASSERT_NE(other, nullptr);
  // Both connections must be served before the link is opened, or the one not yet accepted could
  // miss it.
  ASSERT_TRUE(ui->call("probe/app", "ping"));
  ASSERT_TRUE(other->call("probe/app", "ping"));
  ASSERT_TRUE(ui->event("open-url", std::string("https://tarvenix.com/invite?c=42"), true));
  // The link arrives as a call started by the app, not as a reply, so it is read as a raw frame.
  // This includes the connection that sent the event.
  for (Connection* connection : {ui.get(), other.get()}) {
    auto frame = connection->read();
    ASSERT_TRUE(frame.has_value());
    const auto& list = *frame->getIf<ValueList>();
    EXPECT_EQ(list[0], Value("call"));
    EXPECT_EQ(list[2], Value("com.tarvenix.plugins/deep_link"));
    // The last element is the method call in its encoded form, so it has to be decoded before its
    // name and argument can be compared.
    auto call = MethodCodec::decodeCall(*list[3].getIf<std::vector<std::uint8_t>>());
    EXPECT_EQ(call.value(), (MethodCall{"link", Value("https://tarvenix.com/invite?c=42")}));
  }
  // Neither a missing link nor a text that is no link may be passed on. If one were, its call
  // would arrive ahead of the answer to the ping.
  ASSERT_TRUE(ui->event("open-url", std::nullopt, true));
  ASSERT_TRUE(ui->event("open-url", std::string("not a link"), true));
  EXPECT_TRUE(ui->call("probe/app", "ping").has_value());  // no call came in between
  app->signal(SIGTERM);
  EXPECT_EQ(app->exitStatus(), 0);
  // One line for each of the three events, in the order they were sent.
  EXPECT_THAT(app->output(), HasSubstr("probe: continue activity with a link\n"
                                       "probe: continue activity without a link\n"
                                       "probe: continue activity without a link\n"));
  // The query of an invitation link must not end up in the error output.
  EXPECT_THAT(app->errors(), Not(HasSubstr("invite?c=42")));
}

TEST_F(AppProcessTest, AGarbageFrameClosesOnlyItsConnection) {
  auto app = launch();
  // Both connections are open before the garbage is sent, so the later ping tests one that lived
  // through the closing of its neighbour, not a new one.
  auto good = connect();
  auto bad = connect();
  ASSERT_NE(good, nullptr);
  ASSERT_NE(bad, nullptr);
  ASSERT_TRUE(bad->send(Bytes{3, 0, 0, 0, 0xFF, 0xFF, 0xFF}));
  EXPECT_TRUE(bad->closedByPeer());
  EXPECT_TRUE(good->call("probe/app", "ping").has_value());
  app->signal(SIGTERM);
  EXPECT_EQ(app->exitStatus(), 0);
  EXPECT_THAT(app->errors(), HasSubstr("closing connection"));
}

// With --output, standard output and standard error go to the file, appended to; a link in
// the file's place is never written through: the app says why on the stream it was given and
// exits.
TEST_F(AppProcessTest, TheOutputFileTakesBothStreamsAndIsNeverReachedThroughALink) {
  const auto log = root / "var/log/Tarvenix.log";
  std::filesystem::create_directories(log.parent_path());
  // A line that is already there makes the difference between appending and truncating visible.
  std::ofstream(log) << "an earlier run\n";
  auto app = launch({"--output", log.string()});
  auto connection = connect();
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(connection->call("probe/app", "hello"), MethodReply(SuccessReply{Value("hello")}));
  auto garbage = connect();
  ASSERT_NE(garbage, nullptr);
  // Provokes a message on standard error, so that the file can be checked for both streams: the
  // probe's own lines come from standard output.
  garbage->send(Frame::around(Bytes{0xff}));
  EXPECT_TRUE(garbage->closedByPeer());
  app->signal(SIGTERM);
  EXPECT_EQ(app->exitStatus(), 0);
  std::string written = readFile(log);
  // The old line is followed directly by the first line of this run: nothing was cut off and
  // nothing came in between.
  EXPECT_THAT(written, ::testing::StartsWith("an earlier run\nprobe: Main awoke\n"));
  EXPECT_THAT(written, HasSubstr("probe: called hello\n"));
  EXPECT_THAT(written, HasSubstr("app socket: closing connection"));
  EXPECT_EQ(app->output(), "");
  EXPECT_EQ(app->errors(), "");

  // The target lies outside the system root and has known content, so a write through the link
  // would show.
  const auto target = dir / "elsewhere";
  std::ofstream(target) << "kept\n";
  std::filesystem::remove(log);
  std::filesystem::create_symlink(target, log);
  // The first app has exited by now, so the rule of one instance per root cannot be what makes
  // this launch fail.
  auto refused = launch({"--output", log.string()}, "refused");
  EXPECT_EQ(refused->exitStatus(), 1);
  EXPECT_THAT(refused->errors(), HasSubstr("it is a link"));
  EXPECT_EQ(readFile(target), "kept\n");
}

TEST_F(AppProcessTest, TheAuthorizationAnswerReachesTheSimulatedSystem) {
  auto app = launch({"--authorization", "deny"});
  auto connection = connect();
  ASSERT_NE(connection, nullptr);
  // The probe reports the answer the app was launched with; without the option it is "allow", as
  // the first test checks.
  EXPECT_EQ(connection->call("probe/app", "options"), MethodReply(SuccessReply{Value("deny")}));
  app->signal(SIGTERM);
  EXPECT_EQ(app->exitStatus(), 0);
}

TEST_F(AppProcessTest, ALaunchThatCannotWorkSaysWhyAndExits) {
  struct Case {
    const char* name;
    // A function, so that a case's bundle is built only when its turn comes.
    std::function<std::vector<std::string>()> setUp;
    // 2 stands for a command line that cannot be used, 1 for a launch that fails later.
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"bad option",
       [&] {
         return std::vector<std::string>{executable(), "--authorization", "perhaps"};
       },
       2, "--authorization"},
      {"outside a bundle",
       [&] {
         // The probe is started from where the build put it, with no Contents folder around it.
         return std::vector<std::string>{TVX_PROBE_APP, "--system-root", root.string()};
       },
       1, "not inside an application bundle"},
      {"unknown principal class",
       [&] {
         return std::vector<std::string>{makeBundle(dir / "Odd.app", "NSMysteryApplication"),
                                         "--system-root", root.string()};
       },
       1, "no application class named \"NSMysteryApplication\""},
      {"broken interface file",
       [&] {
         auto exe = makeBundle(dir / "Broken.app", "NSApplication");
         // Replaces the good interface file with valid JSON of the wrong type, so it is the check
         // of the content that fails and not the parser.
         std::ofstream(dir / "Broken.app/Contents/Resources/MainMenu.json") << "{\"windows\": 3}";
         return std::vector<std::string>{exe, "--system-root", root.string()};
       },
       1, "\"windows\" is not a list"},
  };
  for (const auto& c : cases) {
    Process process(c.setUp(), dir, "failing");
    EXPECT_EQ(process.exitStatus(), c.status) << c.name;
    EXPECT_THAT(process.errors(), HasSubstr(c.message)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(socket())) << c.name;
  }
}

TEST_F(AppProcessTest, TheConsoleUiRunsAScriptAgainstTheApp) {
  auto app = launch();
  // The console gives up when nothing listens, so the app has to be ready before the console
  // starts.
  ASSERT_NE(connect(), nullptr);
  auto script = dir / "steps.txt";
  // The link comes back as a separate call from the app, and the sleep gives it 0.2 s to arrive
  // before the script goes on. "echo" is answered with its own name whatever its arguments are, so
  // that step tests only how token and uid are shown.
  std::ofstream(script) << "# a script\n"
                           "call probe/app hello => text hello\n"
                           "call no/such method => not-implemented\n"
                           "open-url https://tarvenix.com/from-script\n"
                           "sleep 0.2\n"
                           "call probe/app echo token=s3cr3t uid=u1d => text echo\n"
                           "quit\n";
  Process ui({TVX_UI, "--system-root", root.string(), "--script", script.string()}, dir, "ui");
  EXPECT_EQ(ui.exitStatus(), 0) << ui.output() << ui.errors();
  EXPECT_THAT(ui.output(), HasSubstr("ok: \"hello\"\n"));
  EXPECT_THAT(ui.output(), HasSubstr("link: https://tarvenix.com/from-script\n"));
  EXPECT_THAT(ui.output(), HasSubstr("> call probe/app echo token=*** uid=*** => text echo\n"));
  EXPECT_THAT(ui.output(), Not(HasSubstr("s3cr3t")));
  EXPECT_THAT(ui.output(), Not(HasSubstr("u1d")));
  EXPECT_THAT(ui.output(), HasSubstr("the app has quit"));
  // No signal is sent in this test: the script's "quit" is what ends the app.
  EXPECT_EQ(app->exitStatus(), 0);
}

TEST_F(AppProcessTest, TheConsoleUiStopsAtTheFirstStepThatFails) {
  auto app = launch();
  ASSERT_NE(connect(), nullptr);
  auto script = dir / "failing.txt";
  // The probe answers with the method's name, so the first line passes and the second gets "two"
  // where it expects "three".
  std::ofstream(script) << "call probe/app one => text one\n"
                           "call probe/app two => text three\n"
                           "call probe/app never-reached\n";
  Process ui({TVX_UI, "--system-root", root.string(), "--script", script.string()}, dir, "ui");
  EXPECT_EQ(ui.exitStatus(), 1);
  EXPECT_THAT(ui.errors(), HasSubstr("line 2 failed"));
  app->signal(SIGTERM);
  EXPECT_EQ(app->exitStatus(), 0);
  // Seen from the app's side: the third line was not merely left out of the console's output, its
  // call was never received.
  EXPECT_THAT(app->output(), Not(HasSubstr("never-reached")));

  // No app was ever launched on this root, so the script fails before its first line.
  Process lost({TVX_UI, "--system-root", (dir / "nowhere").string(), "--script", script.string()},
               dir, "lost");
  EXPECT_EQ(lost.exitStatus(), 1);
  EXPECT_THAT(lost.errors(), HasSubstr("cannot connect"));
}

}  // namespace
}  // namespace tvx
