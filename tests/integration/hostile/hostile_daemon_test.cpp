// The installed helper daemon attacked by a client it serves (its installing user) and by the
// users it refuses: everything such a client can make the daemon hold is bounded, an update names
// the caller and nobody else, and files are opened with the caller's own rights.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/value_printer.h"
#include "helper_daemon/daemon_log.h"
#include "helper_daemon/helper_service.h"
#include "helper_daemon/installer_runner.h"
#include "helper_daemon/journal.h"
#include "helper_daemon/server.h"
#include "installed_daemon.h"
#include "support/sanitizer.h"

namespace tvx {
namespace {

using daemon::HelperService;
using daemon::InstallerRunner;
using testing::Daemon;
using testing::DaemonProcess;
using testing::eventually;
using testing::kGetVersion;
using testing::kUpdate;
using testing::memoryKib;
using testing::RawClient;
using testing::runAs;
using testing::sign;
using testing::SlowInstaller;
using testing::TempDir;
using testing::threadsOf;
using testing::writeInstaller;

ValueList updateFrame(int id, const std::filesystem::path& installer, pid_t processId) {
  return {Value(id), Value(kUpdate), Value(installer.string()),
          Value(static_cast<std::int32_t>(processId))};
}

ValueList refusal(int id, std::string_view text) {
  return {Value(id), Value(std::string(text))};
}

using testing::kAllocatorKeepsFreedMemory;

std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

// --- Installer runs -------------------------------------------------------------------------

TEST(HostileDaemonUpdateTest, UpdatesAskedForWhileOneRunsAreRefusedAtOnceWithoutNewThreads) {
  Daemon daemon;
  ASSERT_TRUE(daemon.serving);
  const pid_t daemonPid = daemon.process->pid();
  const std::size_t threads = threadsOf(daemonPid);
  ASSERT_GT(threads, 0u);

  SlowInstaller slow(daemon.machine.dir, "slow.pkg");
  RawClient updating(daemon.machine.socket());
  ASSERT_TRUE(updating.send(updateFrame(1, slow.path(), ::getpid())));
  ASSERT_TRUE(slow.waitStarted());
  EXPECT_EQ(threadsOf(daemonPid), threads) << "the run has a thread of its own";

  // Fifty more, each on a connection of its own, all sent before any reply is read.
  auto quick = writeInstaller(daemon.machine.dir, "quick.pkg", 0);
  sign(quick);
  std::vector<std::unique_ptr<RawClient>> others;
  for (int i = 0; i < 50; ++i) {
    others.push_back(std::make_unique<RawClient>(daemon.machine.socket()));
    ASSERT_TRUE(others.back()->send(updateFrame(100 + i, quick, ::getpid())));
  }
  // Each is answered at once: all fifty within the time one would take to be believed lost.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int refused = 0;
  for (int i = 0; i < 50; ++i) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto reply = others[i]->read(std::max(left, std::chrono::milliseconds(1)));
    if (reply == refusal(100 + i, InstallerRunner::kBusy)) ++refused;
  }
  EXPECT_EQ(refused, 50);
  EXPECT_EQ(threadsOf(daemonPid), threads);
  EXPECT_FALSE(std::filesystem::exists(quick.string() + ".args"));

  ASSERT_TRUE(slow.release());
  EXPECT_EQ(updating.read(), (ValueList{Value(1), Value()}));
  // The worker is free again.
  EXPECT_EQ(daemon.request(updateFrame(2, quick, ::getpid())), (ValueList{Value(2), Value()}));
  EXPECT_TRUE(std::filesystem::exists(quick.string() + ".args"));
  EXPECT_EQ(threadsOf(daemonPid), threads);
}

TEST(HostileDaemonUpdateTest, TheStagedCopyGoesWithTheDaemonWhicheverWayItEnds) {
  struct Case {
    const char* name;
    std::function<void(Daemon&)> end;
  };
  const Case cases[] = {
      {"exitHelper",
       [](Daemon& d) {
         RawClient client(d.machine.socket());
         client.send({Value(0), Value("exitHelper")});
       }},
      {"SIGTERM", [](Daemon& d) { ::kill(d.process->pid(), SIGTERM); }},
      {"socket file removed", [](Daemon& d) { ::unlink(d.machine.socket().c_str()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon daemon;
    ASSERT_TRUE(daemon.serving);
    SlowInstaller slow(daemon.machine.dir, "slow.pkg");
    RawClient updating(daemon.machine.socket());
    ASSERT_TRUE(updating.send(updateFrame(1, slow.path(), ::getpid())));
    ASSERT_TRUE(slow.waitStarted());
    const std::filesystem::path staged = slow.staged().parent_path();
    ASSERT_TRUE(std::filesystem::exists(slow.staged())) << slow.staged();

    c.end(daemon);
    EXPECT_EQ(daemon.process->waitExit(), 0);
    EXPECT_FALSE(std::filesystem::exists(staged)) << staged;
    // The installer was ended and reaped by the daemon before it went.
    EXPECT_TRUE(::kill(slow.pid(), 0) != 0 && errno == ESRCH) << "installer " << slow.pid();
  }
}

TEST(HostileDaemonUpdateTest, WhatAKilledDaemonLeftStagedIsRemovedWhenTheNextOneStarts) {
  Daemon daemon;
  ASSERT_TRUE(daemon.serving);
  SlowInstaller slow(daemon.machine.dir, "slow.pkg");
  RawClient updating(daemon.machine.socket());
  ASSERT_TRUE(updating.send(updateFrame(1, slow.path(), ::getpid())));
  ASSERT_TRUE(slow.waitStarted());
  const std::filesystem::path staged = slow.staged().parent_path();

  // A daemon killed outright removes nothing.
  ASSERT_EQ(::kill(daemon.process->pid(), SIGKILL), 0);
  ASSERT_TRUE(daemon.process->waitExit().has_value());
  ASSERT_TRUE(slow.release());
  ASSERT_TRUE(std::filesystem::exists(staged / "installer")) << staged;

  ASSERT_TRUE(daemon.start());
  EXPECT_FALSE(std::filesystem::exists(staged)) << staged;
  EXPECT_TRUE(std::filesystem::is_empty(staged.parent_path()));
  auto installer = writeInstaller(daemon.machine.dir, "after.pkg", 0);
  sign(installer);
  EXPECT_EQ(daemon.request(updateFrame(2, installer, ::getpid())), (ValueList{Value(2), Value()}));
}

TEST(HostileDaemonUpdateTest, AStagingFolderMadeBeforehandDoesNotBlockUpdates) {
  const bool root = ::geteuid() == 0;
  const auto nobody = testing::nobody();
  struct Case {
    const char* name;
    bool needsNobody;
    // Prepares the machine before the daemon starts.
    std::function<void(Daemon&, std::pair<uid_t, gid_t>)> prepare;
  };
  const Case cases[] = {
      {"by another user, at the old fixed name in a world-writable temporary folder", true,
       [](Daemon& d, std::pair<uid_t, gid_t> other) {
         auto tmp = d.machine.systemRoot.root() / "var/tmp";
         std::filesystem::create_directories(tmp / "com.tarvenix.mac.helper");
         ::chmod(tmp.c_str(), 01777);
         ::chmod((tmp / "com.tarvenix.mac.helper").c_str(), 0777);
         ASSERT_EQ(::chown((tmp / "com.tarvenix.mac.helper").c_str(), other.first, other.second),
                   0);
       }},
      {"open to everybody", false,
       [](Daemon& d, std::pair<uid_t, gid_t>) {
         std::filesystem::create_directories(d.stagingFolder());
         ::chmod(d.stagingFolder().c_str(), 0777);
       }},
      {"owned by another user", true,
       [](Daemon& d, std::pair<uid_t, gid_t> other) {
         std::filesystem::create_directories(d.stagingFolder());
         ASSERT_EQ(::chown(d.stagingFolder().c_str(), other.first, other.second), 0);
       }},
      {"a link to a folder elsewhere", false,
       [](Daemon& d, std::pair<uid_t, gid_t>) {
         std::filesystem::create_directories(d.machine.dir.path() / "elsewhere");
         std::filesystem::create_directories(d.stagingFolder().parent_path());
         std::filesystem::create_symlink(d.machine.dir.path() / "elsewhere", d.stagingFolder());
       }},
      {"a plain file", false,
       [](Daemon& d, std::pair<uid_t, gid_t>) {
         std::filesystem::create_directories(d.stagingFolder().parent_path());
         std::ofstream(d.stagingFolder()) << "not a folder";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsNobody && (!root || !nobody)) {
      std::cout << "skipped \"" << c.name << "\": needs root and a user \"nobody\"\n";
      continue;
    }
    Daemon daemon;
    daemon.process.reset();
    std::filesystem::remove_all(daemon.stagingFolder());
    c.prepare(daemon, nobody.value_or(std::make_pair(::getuid(), ::getgid())));
    ASSERT_TRUE(daemon.start());

    auto installer = writeInstaller(daemon.machine.dir, "ok.pkg", 0);
    sign(installer);
    EXPECT_EQ(daemon.request(updateFrame(3, installer, ::getpid())), (ValueList{Value(3), Value()}))
        << daemon.machine.log();
    EXPECT_TRUE(std::filesystem::exists(installer.string() + ".args"));
    struct stat st {};
    ASSERT_EQ(::lstat(daemon.stagingFolder().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_TRUE(std::filesystem::is_empty(daemon.stagingFolder()));
    auto elsewhere = daemon.machine.dir.path() / "elsewhere";
    if (std::filesystem::exists(elsewhere)) {
      EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    }
  }
}

// --- The daemon's log and journal, its memory ------------------------------------------------

TEST(HostileDaemonLogTest, RefusedPeersCostABoundedNumberOfLogLines) {
  const auto nobody = testing::nobody();
  if (::geteuid() != 0 || !nobody) {
    GTEST_SKIP() << "connecting as a user the daemon refuses needs root and a user \"nobody\"";
  }
  constexpr int kConnections = 1000;
  Daemon daemon;  // serves root only
  ASSERT_TRUE(daemon.serving);
  auto started = std::chrono::steady_clock::now();
  auto closed = runAs(nobody->first, nobody->second, [&] {
    int count = 0;
    for (int i = 0; i < kConnections; ++i) {
      RawClient client(daemon.machine.socket());
      if (client.connected() && client.closedByPeer(std::chrono::seconds(5))) ++count;
    }
    return std::to_string(count);
  });
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(closed, std::to_string(kConnections));
  // The summary of what is still counted is written when the daemon ends.
  RawClient(daemon.machine.socket()).send({Value(0), Value("exitHelper")});
  ASSERT_EQ(daemon.process->waitExit(), 0);

  std::string log = daemon.machine.log();
  std::size_t ownLines =
      countOf(log, ": peer not allowed\n") - countOf(log, " s: peer not allowed\n");
  std::uint64_t summarised = 0;
  std::size_t summaries = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    // "... refused N more connections within W s: peer not allowed"
    std::size_t more = line.find(" more connections within ");
    std::size_t refused = line.rfind("refused ", more);
    if (more == std::string::npos || refused == std::string::npos) continue;
    summarised += std::stoull(line.substr(refused + 8, more - refused - 8));
    ++summaries;
  }
  EXPECT_EQ(ownLines + summarised, static_cast<std::uint64_t>(kConnections)) << "all counted";
  // Each window started gives at most its burst of lines and one summary.
  auto windows = static_cast<std::size_t>(elapsed / daemon::Server::kRefusalWindow) + 2;
  EXPECT_LE(ownLines + summaries, windows * (daemon::Server::kRefusalBurst + 1));
  EXPECT_GE(summaries, 1u);
  std::cout << kConnections << " refusals in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()
            << " ms: " << ownLines << " lines of their own, " << summaries << " summary lines\n";
}

TEST(HostileDaemonOutputTest, AClientThatNeverReadsIsDisconnectedAndItsMemoryGoesBack) {
  Daemon daemon;
  ASSERT_TRUE(daemon.serving);
  const pid_t daemonPid = daemon.process->pid();
  ASSERT_TRUE(daemon.answersVersion());
  // Memory of the daemon's own (not the pages of its program and libraries) once the paths the
  // flood takes have run once.
  ASSERT_TRUE(daemon.access("/warm-up").has_value());
  const std::size_t baseline = memoryKib(daemonPid, "RssAnon");
  const std::size_t resident = memoryKib(daemonPid, "VmRSS");
  ASSERT_GT(baseline, 0u);

  // Refused "access" requests whose replies carry the 256 KiB path back; never read.
  const std::string path = "/" + std::string(256 * 1024, 'a');
  const std::vector<std::uint8_t> frame = Frame::around(
      MessageCodec::encode(Value(ValueList{Value(1), Value("access:completion:"), Value(path)})));
  constexpr std::size_t kOffered = 64u << 20;
  std::size_t sent = 0;
  bool disconnected = false;
  {
    RawClient flooding(daemon.machine.socket());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (sent < kOffered && std::chrono::steady_clock::now() < deadline) {
      if (!flooding.sendWithin(frame, std::chrono::seconds(5))) {
        disconnected = flooding.lastSendError() == EPIPE || flooding.lastSendError() == ECONNRESET;
        break;
      }
      sent += frame.size();
    }
  }
  EXPECT_TRUE(disconnected) << sent << " bytes sent";
  EXPECT_LT(sent, kOffered / 4);
  const std::size_t peak = memoryKib(daemonPid, "VmHWM");
  if (kAllocatorKeepsFreedMemory) {
    std::cout << "memory not checked: the address sanitizer keeps freed memory in quarantine\n";
  } else {
    EXPECT_LT(peak, resident + 16 * 1024) << "peak " << peak << " KiB, at rest " << resident;
    EXPECT_TRUE(eventually([&] { return memoryKib(daemonPid, "RssAnon") < baseline + 2 * 1024; }))
        << memoryKib(daemonPid, "RssAnon") << " KiB, at rest " << baseline;
  }
  std::cout << "sent " << sent << " bytes before the disconnection; resident " << resident
            << " KiB at rest, peak " << peak << " KiB; own memory " << baseline << " KiB at rest, "
            << memoryKib(daemonPid, "RssAnon") << " KiB afterwards\n";
  EXPECT_NE(daemon.machine.log().find("bytes of replies waiting to be read"), std::string::npos);
  EXPECT_TRUE(daemon.answersVersion());
}

// The lines of `file`, each checked to be whole.
std::vector<std::string> wholeLines(const std::filesystem::path& file) {
  std::string text = TempDir::read(file);
  EXPECT_TRUE(text.empty() || text.back() == '\n') << file << " ends in the middle of a line";
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(HostileDaemonLogTest, LogAndJournalRotateAtTheirLimitKeepingOnePreviousFile) {
  Daemon daemon;
  ASSERT_TRUE(daemon.serving);
  RawClient client(daemon.machine.socket());

  // The journal: requests with 64 KiB of rules, for two and a half times its limit.
  const std::string rules(64 * 1024, 'r');
  std::vector<std::uint8_t> journalFlood;
  const std::vector<std::uint8_t> rule = Frame::around(MessageCodec::encode(
      Value(ValueList{Value(0), Value("setRule:rules:completion:"), Value("/c"), Value(rules)})));
  const std::size_t rulesSent = daemon::Journal::kRotateAt * 5 / 2 / rules.size();
  for (std::size_t i = 0; i < rulesSent; ++i) {
    journalFlood.insert(journalFlood.end(), rule.begin(), rule.end());
  }
  ASSERT_TRUE(client.sendWithin(journalFlood, std::chrono::seconds(60)));
  // The log: requests of an unknown operation, a line each, for one and a half times its limit.
  std::vector<std::uint8_t> logFlood;
  const std::vector<std::uint8_t> unknown =
      Frame::around(MessageCodec::encode(Value(ValueList{Value(0), Value("x")})));
  const std::size_t unknownSent = daemon::DaemonLog::kRotateAt * 3 / 2 / 60;
  for (std::size_t i = 0; i < unknownSent; ++i) {
    logFlood.insert(logFlood.end(), unknown.begin(), unknown.end());
  }
  ASSERT_TRUE(client.sendWithin(logFlood, std::chrono::seconds(60)));
  ASSERT_TRUE(client.send({Value(7), Value(kGetVersion)}));
  ASSERT_TRUE(client.read(std::chrono::seconds(60)).has_value()) << "every request handled";

  struct File {
    const char* name;
    std::filesystem::path path;
    std::uint64_t limit;
    std::size_t largestLine;
  };
  const File files[] = {
      {"journal", daemon.machine.systemRoot.helperJournal(), daemon::Journal::kRotateAt,
       rules.size() + 256},
      {"log", daemon.machine.systemRoot.helperLog(), daemon::DaemonLog::kRotateAt, 256},
  };
  for (const File& f : files) {
    SCOPED_TRACE(f.name);
    std::filesystem::path previous = f.path.string() + ".1";
    ASSERT_TRUE(std::filesystem::exists(previous));
    EXPECT_FALSE(std::filesystem::exists(f.path.string() + ".2"));
    EXPECT_LE(std::filesystem::file_size(f.path), f.limit);
    EXPECT_LE(std::filesystem::file_size(previous), f.limit);
    EXPECT_GT(std::filesystem::file_size(previous) + f.largestLine, f.limit);
    wholeLines(previous);
    wholeLines(f.path);
  }
  // The newest record is in the current journal; every record is whole.
  std::vector<std::string> journal = wholeLines(daemon.machine.systemRoot.helperJournal());
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(nlohmann::json::parse(journal.back())["operation"], kGetVersion);
  for (const std::string& line : journal) {
    EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded());
  }
}

// --- The caller's identity ------------------------------------------------------------------

bool sendDescriptor(int channel, int fd) {
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  return ::sendmsg(channel, &message, 0) == 1;
}

int receiveDescriptor(int channel, std::chrono::milliseconds limit) {
  pollfd p{channel, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return -1;
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  if (::recvmsg(channel, &message, MSG_CMSG_CLOEXEC) != 1) return -1;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return fd;
}

// A process that has the id `pid` (free at the call), waiting until the pipe `release` has
// been closed; -1 when the id cannot be had.
pid_t processWithId(pid_t pid, const int release[2]) {
  struct {
    std::uint64_t flags, pidfd, childTid, parentTid, exitSignal, stack, stackSize, tls, setTid,
        setTidSize, cgroup;
  } arguments{};
  pid_t wanted = pid;
  arguments.exitSignal = SIGCHLD;
  arguments.setTid = reinterpret_cast<std::uintptr_t>(&wanted);
  arguments.setTidSize = 1;
  long child = ::syscall(SYS_clone3, &arguments, sizeof arguments);
  if (child == 0) {
    ::close(release[1]);
    char byte;
    [[maybe_unused]] ssize_t n = ::read(release[0], &byte, 1);
    ::_exit(0);
  }
  return child > 0 ? static_cast<pid_t>(child) : -1;
}

TEST(HostileDaemonCallerTest, AnUpdateNamingACallerThatHasEndedIsRefusedEvenWhenItsIdIsReused) {
  struct Case {
    const char* name;
    bool reuseId;
  };
  const Case cases[] = {{"the caller ended", false},
                        {"the caller ended and its id went to another process", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reuseId && ::geteuid() != 0) {
      std::cout << "skipped \"" << c.name << "\": choosing a process id needs root\n";
      continue;
    }
    Daemon daemon;
    ASSERT_TRUE(daemon.serving);
    auto installer = writeInstaller(daemon.machine.dir, "ok.pkg", 0);
    sign(installer);
    int channel[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);

    // The caller connects, is served once, hands its connection over and ends.
    pid_t caller = ::fork();
    if (caller == 0) {
      RawClient client(daemon.machine.socket());
      bool served = client.send({Value(1), Value(kGetVersion)}) && client.read().has_value();
      ::_exit(served && sendDescriptor(channel[1], client.fd()) ? 0 : 1);
    }
    ::close(channel[1]);
    int connection = receiveDescriptor(channel[0], std::chrono::seconds(10));
    ::close(channel[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(caller, &status, 0), caller);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_GE(connection, 0);

    int release[2];
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    pid_t successor = -1;
    if (c.reuseId) {
      successor = processWithId(caller, release);
      ASSERT_EQ(successor, caller) << "the freed id could not be given again: " << errno;
    }
    RawClient client(connection);
    EXPECT_EQ(client.read(std::chrono::milliseconds(0)), std::nullopt);
    ASSERT_TRUE(client.send(updateFrame(2, installer, caller)));
    EXPECT_EQ(client.read(), refusal(2, HelperService::kNotCallersProcess));
    EXPECT_FALSE(std::filesystem::exists(installer.string() + ".args")) << "the installer ran";
    ::close(release[1]);
    ::close(release[0]);
    if (successor > 0) ::waitpid(successor, &status, 0);
  }
}

// --- Files named by a client ----------------------------------------------------------------

TEST(HostileDaemonClientFileTest, TheInstallerIsOpenedWithTheClientsRightsAndNeverAsADevice) {
  const auto nobody = testing::nobody();
  if (::geteuid() != 0 || !nobody) {
    GTEST_SKIP() << "a client of another user needs root and a user \"nobody\"";
  }
  Daemon daemon(nobody->first);
  ASSERT_TRUE(daemon.serving);
  const TempDir& dir = daemon.machine.dir;
  // A signed installer that leaves PATH.ran when it runs.
  auto signedInstaller = [&](const std::string& relative) {
    auto path = dir.write(
        relative, "#!/bin/sh\necho \"$@\" > '" + (dir.path() / relative).string() + ".ran'\n");
    ::chmod(path.c_str(), 0755);
    sign(path);
    return path;
  };
  // A folder the client cannot look into, holding things of every kind.
  auto hidden = dir.path() / "hidden";
  signedInstaller("hidden/installer.pkg");
  std::filesystem::create_directories(hidden / "folder.pkg");
  ASSERT_EQ(::mkfifo((hidden / "fifo.pkg").c_str(), 0666), 0);
  ::chmod(hidden.c_str(), 0700);
  // In the client's own folder: files it may not read, a device node and a fifo it may.
  auto rootOnly = signedInstaller("downloads/root-only.pkg");
  ::chmod(rootOnly.c_str(), 0700);
  auto hiddenSignature = signedInstaller("downloads/hidden-signature.pkg");
  ::chmod((hiddenSignature.string() + ".sig").c_str(), 0600);
  auto device = dir.path() / "downloads/device.pkg";
  ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0) << "/dev/null's numbers";
  ::chmod(device.c_str(), 0666);
  dir.write("downloads/device.pkg.sig", std::string(64, 's'));
  auto fifo = dir.path() / "downloads/fifo.pkg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  ::chmod(fifo.c_str(), 0666);
  dir.write("downloads/fifo.pkg.sig", std::string(64, 's'));
  auto readable = signedInstaller("downloads/readable.pkg");

  // Any open of the device node or the fifo shows here.
  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, device.c_str(), IN_OPEN | IN_ACCESS), 0);
  ASSERT_GE(::inotify_add_watch(watch, fifo.c_str(), IN_OPEN | IN_ACCESS), 0);

  const std::string denied = std::string(InstallerRunner::kCannotOpen) + std::strerror(EACCES);
  struct Case {
    std::filesystem::path path;
    std::string reply;  // empty: success
    bool runs;
  };
  const Case cases[] = {
      // What is inside a folder the client cannot search, and what kind it is, stays unknown.
      {hidden / "installer.pkg", denied, false},
      {hidden / "folder.pkg", denied, false},
      {hidden / "fifo.pkg", denied, false},
      {hidden / "missing.pkg", denied, false},
      {rootOnly, denied, false},
      {hiddenSignature, std::string(InstallerRunner::kNoSignature), false},
      {device, std::string(InstallerRunner::kNotRegular), false},
      {fifo, std::string(InstallerRunner::kNotRegular), false},
      {readable, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto reply = runAs(nobody->first, nobody->second, [&] {
      RawClient client(daemon.machine.socket());
      if (!client.send(updateFrame(4, c.path, ::getpid()))) return std::string("<not sent>");
      auto values = client.read();
      if (!values || values->size() != 2) return std::string("<no reply>");
      if ((*values)[1].isNull()) return std::string();
      const auto* text = (*values)[1].getIf<std::string>();
      return text != nullptr ? *text : std::string("<not a text>");
    });
    EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(std::filesystem::exists(c.path.string() + ".ran"), c.runs);
  }
  char events[4096];
  EXPECT_LT(::read(watch, events, sizeof events), 0) << "the device node or the fifo was opened";
  ::close(watch);
}

}  // namespace
}  // namespace tvx
