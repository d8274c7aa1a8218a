// The helper daemon as a separate process on its socket: the checks that make it safe to run
// privileged, and what it does with frames it cannot use.

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "fakes/value_printer.h"
#include "helper_daemon/helper_service.h"
#include "helper_daemon/installer_runner.h"
#include "helper_daemon/journal.h"
#include "installed_daemon.h"

namespace tvx {
namespace {

using daemon::HelperService;
using daemon::InstallerRunner;
using testing::Daemon;
using testing::DaemonProcess;
using testing::eventually;
using testing::HelperSystem;
using testing::kGetVersion;
using testing::RawClient;
using testing::sign;
using testing::SlowInstaller;
using testing::TempDir;
using testing::writeInstaller;

// Serves as user and group id alike: for a foreign peer, for the user recorded at installation,
// and as the owner of files given away.
constexpr uid_t kNobody = 65534;

// --- Peers ----------------------------------------------------------------------------------

// Connects as user and group `uid`, sends `frames`, and says what came back: "reply", "closed",
// "neither" or "no connection"; none when the client could not become that user.
std::optional<std::string> talkAs(uid_t uid, const std::filesystem::path& socket,
                                  const std::vector<ValueList>& frames) {
  return testing::runAs(uid, uid, [&] {
    RawClient client(socket);
    // Kept apart from "closed", so that a test expecting a refusal by the daemon cannot pass
    // merely because the socket was out of reach.
    if (!client.connected()) return std::string("no connection");
    for (const ValueList& frame : frames) client.send(frame);
    // A reply wins over a close. The read has already waited up to five seconds, which is why the
    // close check needs no time of its own; "neither" then means a connection left open and
    // silent.
    if (client.read(std::chrono::seconds(5))) return std::string("reply");
    return std::string(client.closedByPeer(std::chrono::milliseconds(0)) ? "closed" : "neither");
  });
}

// Two frames are sent because each would betray dispatching in its own way: exitHelper would end
// the daemon, and the version request would bring a reply.
TEST(HelperDaemonPeerTest, PeerOfAnotherUserIsClosedWithNothingDispatched) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  Daemon daemon;
  ASSERT_TRUE(daemon.serving);
  EXPECT_EQ(talkAs(kNobody, daemon.machine.socket(),
                   {{Value(0), Value("exitHelper")}, {Value(1), Value(kGetVersion)}}),
            "closed");
  // "closed" alone is not enough, as a daemon that obeyed exitHelper would close the connection
  // too.
  EXPECT_TRUE(daemon.process->running()) << "exitHelper was not dispatched";
  EXPECT_EQ(daemon.machine.journal().find("exitHelper"), std::string::npos);
  EXPECT_EQ(daemon.machine.journal().find(kGetVersion), std::string::npos);
  // The refusal's log line may be written just after the close that the child saw.
  EXPECT_TRUE(
      eventually([&] { return daemon.machine.log().find("peer not allowed") != std::string::npos; },
                 std::chrono::seconds(5)))
      << daemon.machine.log();
  EXPECT_TRUE(daemon.answersVersion()) << "root is still served";
}

TEST(HelperDaemonPeerTest, TheUserRecordedAtInstallationIsServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  // The same user that is turned away in the test above gets a reply here; what differs is the
  // user given to the installation.
  Daemon daemon(kNobody);
  ASSERT_TRUE(daemon.serving);
  EXPECT_EQ(talkAs(kNobody, daemon.machine.socket(), {{Value(1), Value(kGetVersion)}}), "reply");
}

// --- Core library ---------------------------------------------------------------------------

TEST(HelperDaemonLibraryTest, OnlyTheRecordedSafeLibraryIsLoaded) {
  struct Case {
    const char* name;
    // Prepares the machine; returns the path to ask for and the library file that must (or
    // must not) have been loaded.
    std::function<std::pair<std::string, std::string>(HelperSystem&)> prepare;
    // Set for cases that change a file's owner, which needs root.
    bool rootOnly;
    // Left empty for a refusal, since that reply contains the path, known only once the case has
    // been prepared.
    ValueList reply;  // without the id
    // Tells whether a ".loaded" file must stand beside the library, which shows loading apart from
    // what the reply claims.
    bool loaded;
  };
  auto refused = [](const std::string& path) {
    return ValueList{Value(false), Value("dylib_refused"), Value(path)};
  };
  auto recorded = [](HelperSystem& m) { return std::make_pair(m.corePath(), m.corePath()); };
  const Case cases[] = {
      {"the recorded library", recorded, false, {Value(true), Value(), Value()}, true},
      {"another path",
       [](HelperSystem& m) {
         // A byte-for-byte copy, so the place is the one thing that sets it apart from the
         // recorded library.
         auto other = m.dir.path() / "elsewhere/core.dylib";
         std::filesystem::create_directories(other.parent_path());
         std::filesystem::copy_file(m.corePath(), other);
         return std::make_pair(other.string(), other.string());
       },
       false,
       {},
       false},
      {"a link at the recorded path",
       [](HelperSystem& m) {
         // The recorded path still leads to the same content, now through a link. The marker is
         // looked for beside the real file, where the library has been moved.
         auto real = m.dir.path() / "real/core.dylib";
         std::filesystem::create_directories(real.parent_path());
         std::filesystem::rename(m.corePath(), real);
         std::filesystem::create_symlink(real, m.corePath());
         return std::make_pair(m.corePath(), real.string());
       },
       false,
       {},
       false},
      {"a library writable by others",
       [&](HelperSystem& m) {
         ::chmod(m.corePath().c_str(), 0666);
         return recorded(m);
       },
       false,
       {},
       false},
      {"a folder writable by others",
       [&](HelperSystem& m) {
         ::chmod(m.bundle.frameworks->c_str(), 0777);
         // The library keeps its own mode, but whoever can write to its folder could swap it for
         // another file.
         return recorded(m);
       },
       false,
       {},
       false},
      {"a job description writable by others",
       [&](HelperSystem& m) {
         ::chmod(m.systemRoot.helperJobDescription().c_str(), 0666);
         // Library and folder are untouched here; a job description open to others is reason
         // enough to refuse.
         return recorded(m);
       },
       false,
       {},
       false},
      {"a library owned by another user",
       [&](HelperSystem& m) {
         // The result is taken only to satisfy the compiler. Without root the change would fail,
         // and the case is skipped then.
         [[maybe_unused]] int r = ::chown(m.corePath().c_str(), kNobody, kNobody);
         return recorded(m);
       },
       true,
       {},
       false},
      {"a library that lacks an entry",
       [&](HelperSystem& m) {
         // Passes the file checks and is loaded, and fails only when its entries are looked up.
         // Hence a false reply together with `loaded` set to true.
         std::filesystem::copy_file(TVX_TEST_PARTIAL_CORE_PATH, m.corePath(),
                                    std::filesystem::copy_options::overwrite_existing);
         return recorded(m);
       },
       false,
       {Value(false), Value("dylib_symbol_missing"), Value("TunnelProperty")},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Moves on to the next case where GTEST_SKIP would leave the whole test, including the cases
    // that need no root.
    if (c.rootOnly && ::geteuid() != 0) continue;
    Daemon daemon;
    ASSERT_TRUE(daemon.serving);
    // The daemon is already serving when the machine is changed, so the request itself has to
    // discover the state of the files.
    auto [path, library] = c.prepare(daemon.machine);
    auto reply = daemon.access(path);
    ASSERT_TRUE(reply.has_value());
    // The reply starts with the request's id. For a refused path "/x" the whole of it is 1, false,
    // "dylib_refused", "/x".
    ValueList expected{Value(1)};
    ValueList values = c.reply.empty() ? refused(path) : c.reply;
    expected.insert(expected.end(), values.begin(), values.end());
    EXPECT_EQ(*reply, expected);
    EXPECT_EQ(std::filesystem::exists(library + ".loaded"), c.loaded);

    // The other operations only reply when the library is refused.
    auto init =
        daemon.request({Value(2),
                        Value("tunnelInit:deviceApp:deviceName:deviceBrand:"
                              "deviceModel:deviceOsVersion:completion:"),
                        Value(path), Value("a"), Value("n"), Value("b"), Value("m"), Value("o")});
    // The reply is the bare id whether or not the library was used, so it proves nothing by
    // itself; the ".init" file below tells the two apart.
    EXPECT_EQ(init, ValueList{Value(2)});
    // True for the first case alone. Refused cases have an empty `reply`, and the size test stops
    // them before reply[0] is read; the library lacking an entry has false there.
    EXPECT_EQ(std::filesystem::exists(library + ".init"),
              c.reply.size() == 3 && c.loaded && c.reply[0] == Value(true));
  }
}

// Once a library has passed, later requests confirm its file's identity cheaply; any change to
// the library, its folder's entry or the job description runs the full check again.
TEST(HelperDaemonLibraryTest, ALibraryChangedAfterItPassedIsCheckedAgain) {
  // Puts a copy of `library` in place of the core library by renaming it over, as an update
  // (or an attacker who can write to the folder) would.
  auto renameOver = [](HelperSystem& m, const std::string& library) {
    // Copied under another name first, then renamed: the recorded path changes from one complete
    // file to another in one step, and holds a new file rather than new content in the old one.
    auto next = std::filesystem::path(m.corePath() + ".next");
    std::filesystem::copy_file(library, next);
    std::filesystem::rename(next, m.corePath());
  };
  struct Case {
    const char* name;
    std::function<void(HelperSystem&)> change;
    bool rootOnly;
    ValueList reply;  // of access, without the id; empty: refused
    // How many times the library has been loaded in the daemon's life, the first request included:
    // 1 means the change led to no further load, 2 that it was loaded again.
    std::size_t loads;
  };
  const ValueList ok{Value(true), Value(), Value()};
  // A copy with the same bytes still gives 2 loads, so the identity is that of the file and not of
  // its content. Every refusal stays at 1, as the check fails before anything is loaded.
  const Case cases[] = {
      {"unchanged", [](HelperSystem&) {}, false, ok, 1},
      {"replaced by a copy of itself", [&](HelperSystem& m) { renameOver(m, TVX_TEST_CORE_PATH); },
       false, ok, 2},
      {"replaced by a library that lacks an entry",
       [&](HelperSystem& m) { renameOver(m, TVX_TEST_PARTIAL_CORE_PATH); },
       false,
       {Value(false), Value("dylib_symbol_missing"), Value("TunnelProperty")},
       2},
      {"replaced by a link",
       [](HelperSystem& m) {
         // The link points to the very file that passed before, moved aside; having passed once
         // does not excuse the link.
         auto real = m.dir.path() / "real.dylib";
         std::filesystem::rename(m.corePath(), real);
         std::filesystem::create_symlink(real, m.corePath());
       },
       false,
       {},
       1},
      {"made writable by others",
       [](HelperSystem& m) { ::chmod(m.corePath().c_str(), 0666); },
       false,
       {},
       1},
      {"given to another user",
       [](HelperSystem& m) {
         [[maybe_unused]] int r = ::chown(m.corePath().c_str(), kNobody, kNobody);
       },
       true,
       {},
       1},
      {"replaced in a folder made writable by others",
       [&](HelperSystem& m) {
         ::chmod(m.bundle.frameworks->c_str(), 0777);
         // The folder is opened up first and the file swapped after, so the new file is a good
         // library in a bad place and must be refused for the folder.
         renameOver(m, TVX_TEST_CORE_PATH);
       },
       false,
       {},
       1},
      {"its job description made writable by others",
       [](HelperSystem& m) { ::chmod(m.systemRoot.helperJobDescription().c_str(), 0666); },
       false,
       {},
       1},
      {"its job description removed",
       [](HelperSystem& m) { std::filesystem::remove(m.systemRoot.helperJobDescription()); },
       false,
       {},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.rootOnly && ::geteuid() != 0) continue;
    Daemon daemon;
    ASSERT_TRUE(daemon.serving);
    const std::string path = daemon.machine.corePath();
    // The first request runs the full check and loads the library; the second finds it already
    // passed. In the unchanged case three requests in all leave one load.
    ASSERT_EQ(daemon.access(path), (ValueList{Value(1), Value(true), Value(), Value()}));
    ASSERT_EQ(daemon.access(path), (ValueList{Value(1), Value(true), Value(), Value()}));
    c.change(daemon.machine);
    ValueList expected{Value(1)};
    ValueList values =
        c.reply.empty() ? ValueList{Value(false), Value("dylib_refused"), Value(path)} : c.reply;
    expected.insert(expected.end(), values.begin(), values.end());
    EXPECT_EQ(daemon.access(path), expected);
    // The file gets one line for each load, so counting line ends counts the loads.
    std::string loaded = TempDir::read(path + ".loaded");
    EXPECT_EQ(static_cast<std::size_t>(std::count(loaded.begin(), loaded.end(), '\n')), c.loads);
  }
}

// --- Installer ------------------------------------------------------------------------------

TEST(HelperDaemonInstallerTest, OnlyASignedRegularInstallerForTheCallerRuns) {
  // libsodium returns 0 the first time, 1 when it is already initialized and a negative number on
  // failure, so both 0 and 1 are fine.
  ASSERT_EQ(sodium_init() >= 0, true);
  struct Case {
    const char* name;
    std::function<std::string(const TempDir&)> prepare;  // returns the path to ask for
    std::function<std::int32_t()> processId;
    // None stands for a null value in the reply, which means success; otherwise the text is the
    // reason given to the caller.
    std::optional<std::string> reply;
    // Separate from `reply`, because an installer that fails has run all the same.
    bool runs;
  };
  auto ownPid = [] { return static_cast<std::int32_t>(::getpid()); };
  const Case cases[] = {
      {"signed",
       [](const TempDir& d) {
         auto p = writeInstaller(d, "ok.pkg", 0);
         sign(p);
         return p.string();
       },
       ownPid, std::nullopt, true},
      {"signed but failing",
       [](const TempDir& d) {
         // The last argument is the status the installer exits with; 3 comes back in the reply's
         // text.
         auto p = writeInstaller(d, "fails.pkg", 3);
         sign(p);
         return p.string();
       },
       ownPid, "The installer exited with status 3.", true},
      {"unsigned", [](const TempDir& d) { return writeInstaller(d, "unsigned.pkg", 0).string(); },
       ownPid, std::string(InstallerRunner::kNoSignature), false},
      {"tampered",
       [](const TempDir& d) {
         auto p = writeInstaller(d, "tampered.pkg", 0);
         sign(p);
         // Appended after signing: the signature file is present and well formed but no longer
         // fits the content, which gives another answer than a missing one.
         std::ofstream(p, std::ios::app) << "# changed after signing\n";
         return p.string();
       },
       ownPid, std::string(InstallerRunner::kBadSignature), false},
      {"a link to a signed installer",
       [](const TempDir& d) {
         auto p = writeInstaller(d, "real.pkg", 0);
         sign(p);
         auto link = d.path() / "downloads/link.pkg";
         std::filesystem::create_symlink(p, link);
         // The link gets a signature under its own name, so the refusal can only be due to its
         // being a link.
         std::filesystem::copy_file(p.string() + ".sig", link.string() + ".sig");
         return link.string();
       },
       ownPid, std::string(InstallerRunner::kIsLink), false},
      {"a fifo",
       [](const TempDir& d) {
         // Opening a fifo for reading normally blocks until someone writes to it. Getting any
         // reply therefore also shows that the daemon did not hang on it.
         auto p = d.path() / "downloads/fifo.pkg";
         std::filesystem::create_directories(p.parent_path());
         ::mkfifo(p.c_str(), 0644);
         d.write("downloads/fifo.pkg.sig", std::string(64, 'x'));
         return p.string();
       },
       ownPid, std::string(InstallerRunner::kNotRegular), false},
      {"a folder",
       [](const TempDir& d) {
         // No signature is written, yet the answer names the kind of file and not the missing
         // signature.
         auto p = d.path() / "downloads/folder.pkg";
         std::filesystem::create_directories(p);
         return p.string();
       },
       ownPid, std::string(InstallerRunner::kNotRegular), false},
      {"another process's id",
       [](const TempDir& d) {
         // The installer is in order; only the process id is wrong, being that of the test's
         // parent and not of the process at the other end of the socket.
         auto p = writeInstaller(d, "other.pkg", 0);
         sign(p);
         return p.string();
       },
       [] { return static_cast<std::int32_t>(::getppid()); },
       std::string(HelperService::kNotCallersProcess), false},
      {"a relative path", [](const TempDir&) { return std::string("downloads/ok.pkg"); }, ownPid,
       std::string(InstallerRunner::kNotAbsolute), false},
  };
  // One daemon takes all the cases in turn. Each uses its own file name, so one case's traces
  // cannot be mistaken for another's.
  Daemon daemon;
  ASSERT_TRUE(daemon.serving);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.prepare(daemon.machine.dir);
    auto reply = daemon.request({Value(4), Value("inAppUpdateWithPath:processID:reply:"),
                                 Value(path), Value(c.processId())});
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, (ValueList{Value(4), c.reply ? Value(*c.reply) : Value()}));
    std::filesystem::path args = path + ".args";
    EXPECT_EQ(std::filesystem::exists(args), c.runs);
    if (c.runs) {
      // Whole files are compared here and below, so an extra argument or a variable leaking from
      // the daemon's environment would fail the test.
      EXPECT_EQ(TempDir::read(args), "--pid " + std::to_string(::getpid()) + " --pidfd 3\n");
      EXPECT_EQ(TempDir::read(path + ".env"), "PATH=/usr/bin:/bin\n");
    }
  }
  // Looked at once all cases are through, which covers installers that succeeded, failed and were
  // refused.
  auto staging = daemon.stagingFolder();
  EXPECT_TRUE(std::filesystem::is_empty(staging)) << "nothing is left staged";
  struct stat st {};
  ASSERT_EQ(::stat(staging.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits; only the folder's owner may enter,
  // list or change it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// --- Frames ---------------------------------------------------------------------------------

std::vector<std::uint8_t> encode(const ValueList& values) {
  // Gives the bare message without its length; Frame::around adds that, which lets a test damage
  // the message in between.
  return MessageCodec::encode(Value(values));
}

TEST(HelperDaemonFrameTest, HostileFramesCloseTheirConnectionAndTheDaemonServesOn) {
  std::vector<std::uint8_t> deep;
  // Seventy levels, a little above the limit of 64 that the case names.
  for (int i = 0; i < 70; ++i) deep.insert(deep.end(), {12, 1});
  deep.push_back(0);
  // A valid request with one byte too many, so that nothing but the surplus can be the cause of
  // the close.
  std::vector<std::uint8_t> trailing = encode({Value(1), Value(kGetVersion)});
  trailing.push_back(0);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;  // sent as they are
  };
  // The first case sends four length bytes and no body, so the length alone must be enough to
  // close. They read the same in either byte order: 0x01000001 is 16777217, one more than 16 MiB.
  const Case cases[] = {
      {"length over 16 MiB", {0x01, 0x00, 0x00, 0x01}},
      {"nesting deeper than 64", Frame::around(deep)},
      {"invalid UTF-8", Frame::around(Bytes{12, 2, 3, 1, 0, 0, 0, 7, 2, 0xC3, 0x28})},
      {"unknown type byte", Frame::around(Bytes{12, 2, 3, 1, 0, 0, 0, 5})},
      {"size beyond the frame", Frame::around(Bytes{7, 10, 'a'})},
      {"trailing bytes", Frame::around(trailing)},
      {"not a list", Frame::around(MessageCodec::encode(Value(kGetVersion)))},
      {"empty list", Frame::around(encode({}))},
      {"id that is not an integer", Frame::around(encode({Value("1"), Value(kGetVersion)}))},
      {"operation that is not a text", Frame::around(encode({Value(1), Value(5)}))},
  };
  Daemon daemon;
  ASSERT_TRUE(daemon.serving);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a connection of its own, as the one before has been closed by the daemon.
    RawClient client(daemon.machine.socket());
    ASSERT_TRUE(client.sendRaw(c.bytes));
    EXPECT_TRUE(client.closedByPeer());
    EXPECT_TRUE(daemon.process->running());
    // Asked after every case, so a daemon left alive but stuck is noticed at the frame that did
    // it.
    EXPECT_TRUE(daemon.answersVersion());
  }
  EXPECT_NE(daemon.machine.log().find("closed connection"), std::string::npos);
}

TEST(HelperDaemonFrameTest, UnknownOperationsAndWrongArgumentsAreDroppedAndTheConnectionServesOn) {
  // After the unknown operation come an argument too few, one too many, a text where a boolean
  // belongs, and a process id of 2^40, beyond the 32-bit maximum of 2147483647. The last carries
  // id 0 and lacks most of its arguments.
  const std::vector<ValueList> cases = {
      {Value(1), Value("unknownOperation:")},
      {Value(1), Value("access:completion:")},
      {Value(1), Value("access:completion:"), Value("/a"), Value("/b")},
      {Value(1), Value("iosOn:tlsMode:dnsMode:useProxy:completion:"), Value("/c"), Value("0"),
       Value(""), Value("true")},
      {Value(1), Value("inAppUpdateWithPath:processID:reply:"), Value("/i"),
       Value(std::int64_t{1} << 40)},
      {Value(0), Value("setToken:app:uid:token:device:version:completion:"), Value("/c")},
  };
  Daemon daemon;
  ASSERT_TRUE(daemon.serving);
  // One connection for all the cases: a single close would make every later send or read fail.
  RawClient client(daemon.machine.socket());
  for (const ValueList& request : cases) {
    SCOPED_TRACE(std::get<std::string>(request[1]));
    ASSERT_TRUE(client.send(request));
    // A valid request follows at once as a probe. Had the bad one been answered, its reply would
    // be read first, with id 1 in place of 7.
    ASSERT_TRUE(client.send({Value(7), Value(kGetVersion)}));
    EXPECT_EQ(client.read(), (ValueList{Value(7), Value("1.0.0"), Value("100")}))
        << "the dropped request got no reply; the next one did";
  }
  std::string log = daemon.machine.log();
  EXPECT_NE(log.find("dropped a request of an unknown operation"), std::string::npos);
  EXPECT_NE(log.find("wrong arguments"), std::string::npos);
  EXPECT_EQ(daemon.machine.journal().find("unknownOperation"), std::string::npos);
}

// --- Serving --------------------------------------------------------------------------------

TEST(HelperDaemonServingTest, ManyClientsAreServedWhileAnInstallerRuns) {
  ASSERT_GE(sodium_init(), 0);
  Daemon daemon;
  ASSERT_TRUE(daemon.serving);
  SlowInstaller slow(daemon.machine.dir, "slow.pkg");
  RawClient updating(daemon.machine.socket());
  ASSERT_TRUE(updating.send({Value(1), Value(testing::kUpdate), Value(slow.path().string()),
                             Value(static_cast<std::int32_t>(::getpid()))}));
  // Without this wait the clients might be served before the installer starts, and the test would
  // pass without showing anything.
  ASSERT_TRUE(slow.waitStarted());

  std::vector<std::unique_ptr<RawClient>> clients;
  // All eight requests are sent before any reply is read, with ids 100 to 107 that tell the
  // clients apart.
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<RawClient>(daemon.machine.socket()));
    ASSERT_TRUE(clients.back()->send({Value(100 + i), Value(kGetVersion)}));
  }
  // Read from the last client to the first, so no client's reply may depend on an earlier client
  // having read its own.
  for (int i = 7; i >= 0; --i) {
    EXPECT_EQ(clients[i]->read(), (ValueList{Value(100 + i), Value("1.0.0"), Value("100")}));
  }
  // The installer is held back until here, which proves that the replies above came while it was
  // running. Its own reply, a null for success, follows only now.
  ASSERT_TRUE(slow.release());
  EXPECT_EQ(updating.read(), (ValueList{Value(1), Value()}));
}

TEST(HelperDaemonServingTest, ASecondInstanceOnTheSameSocketExitsAtOnce) {
  Daemon daemon;
  ASSERT_TRUE(daemon.serving);
  DaemonProcess second(daemon.machine.systemRoot.installedHelper(), daemon.machine.socket());
  // A status of 0, not merely an end: waitExit gives none if the process is still running and -1
  // if a signal ended it.
  EXPECT_EQ(second.waitExit(), 0);
  // The second instance must also leave the socket of the first in place, or new connections would
  // fail here.
  EXPECT_TRUE(daemon.answersVersion());
}

TEST(HelperDaemonServingTest, ExitHelperEndsTheDaemonAndRemovesItsSocket) {
  Daemon daemon;
  ASSERT_TRUE(daemon.serving);
  RawClient client(daemon.machine.socket());
  ASSERT_TRUE(client.send({Value(0), Value("exitHelper")}));
  // Waits for the end of the process first, as the socket may still exist while the daemon is
  // shutting down.
  EXPECT_EQ(daemon.process->waitExit(), 0);
  EXPECT_FALSE(std::filesystem::exists(daemon.machine.socket()));
}

// --- Journal --------------------------------------------------------------------------------

// Whether `text` reads as 2026-12-14T12:00:00.123Z.
bool isJournalTime(const std::string& text) {
  // A 'd' stands for any digit and every other character for itself, 24 in all. Only the form is
  // checked: 99 would pass as a month.
  const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ";
  // Also keeps text[i] within range in the loop, which runs over the length of `shape`.
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

TEST(HelperDaemonJournalTest, EveryRecordCarriesItsTimeAsAMemberAddedToTheOthers) {
  Daemon daemon;
  ASSERT_TRUE(daemon.serving);
  // Both bounds are widened by a millisecond, the smallest step the time's text can show, so
  // rounding cannot push a record outside them.
  auto before = std::chrono::system_clock::now() - std::chrono::milliseconds(1);
  RawClient client(daemon.machine.socket());
  ASSERT_TRUE(
      client.send({Value(1), Value("setForce:state:completion:"), Value("/c"), Value("1")}));
  ASSERT_TRUE(client.send({Value(2), Value(kGetVersion)}));
  // Both replies are awaited before the journal is read, so that both requests have been handled
  // by then.
  ASSERT_TRUE(client.read().has_value());
  ASSERT_TRUE(client.read().has_value());
  auto after = std::chrono::system_clock::now() + std::chrono::milliseconds(1);

  std::istringstream lines(daemon.machine.journal());
  std::vector<nlohmann::json> entries;
  for (std::string line; std::getline(lines, line);) {
    // Each line has to be a complete JSON value of its own; parse throws on anything else and
    // fails the test.
    entries.push_back(nlohmann::json::parse(line));
  }
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["operation"], "setForce:state:completion:");
  // Holds just the operation's own arguments: the request's id, 1, is not among them.
  EXPECT_EQ(entries[0]["arguments"], nlohmann::json::array({"/c", "1"}));
  EXPECT_EQ(entries[1]["operation"], kGetVersion);
  // An operation without arguments is recorded with an empty list, not without the member.
  EXPECT_EQ(entries[1]["arguments"], nlohmann::json::array());
  for (const nlohmann::json& entry : entries) {
    ASSERT_TRUE(entry.contains("time") && entry["time"].is_string()) << entry.dump();
    // Safe to read only after the check above, because looking up a missing key in a const JSON
    // object is undefined.
    std::string time = entry["time"];
    EXPECT_TRUE(isJournalTime(time)) << time;
    // Texts of this form sort as the times they name.
    EXPECT_GE(time, daemon::Journal::timeText(before));
    EXPECT_LE(time, daemon::Journal::timeText(after));
  }
}

}  // namespace
}  // namespace tvx
