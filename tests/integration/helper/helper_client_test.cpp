// The helper client on the simulated machine against the real helper daemon.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "fakes/value_printer.h"
#include "helper_system.h"
#include "support/eventually.h"

namespace tvx {
namespace {

using testing::EventCounter;
using testing::eventually;
using testing::HelperSystem;
using testing::TempDir;

// An owner that records how the connection's interruption handler uses it.
class TestOwner : public HelperOwner {
 public:
  explicit TestOwner(std::string dylib) : dylib_(std::move(dylib)) {}
  // Each call is counted, which lets a test tell how often the interruption handler ran. The test
  // must therefore use its own proxy and not fetch it here, or the count would be off.
  std::shared_ptr<TVXHelperProtocol> remote() const override {
    std::lock_guard lock(mutex_);
    ++remoteReads_;
    return remote_;
  }
  std::string dylib() const override { return dylib_; }
  // The passed proxy is ignored. The notification alone tells the waiting test that the handler
  // has got as far as restoring state.
  void restoreHelperState(const std::shared_ptr<TVXHelperProtocol>&) override { restores.notify(); }

  void setRemote(std::shared_ptr<TVXHelperProtocol> remote) {
    std::lock_guard lock(mutex_);
    remote_ = std::move(remote);
  }
  int remoteReads() const {
    std::lock_guard lock(mutex_);
    return remoteReads_;
  }
  EventCounter restores;

 private:
  mutable std::mutex mutex_;
  // Mutable because remote() is const yet has to count; mutex_ guards it together with remote_.
  mutable int remoteReads_ = 0;
  std::shared_ptr<TVXHelperProtocol> remote_;
  const std::string dylib_;
};

// Asks `proxy` for the daemon's version and build; none when no reply comes in time.
std::optional<std::pair<std::string, std::string>> versionOf(
    TVXHelperProtocol& proxy, std::thread::id* replyThread = nullptr) {
  // The completion holds shares of all three objects, because it can outlive this call: if the
  // wait below gives up, a late reply still writes to live memory and not to a stack frame that is
  // gone.
  auto result = std::make_shared<std::optional<std::pair<std::string, std::string>>>();
  auto thread = std::make_shared<std::thread::id>();
  auto done = std::make_shared<EventCounter>();
  // A missing version or build becomes an empty text, which keeps an answered request apart from
  // the nullopt that stands for no reply at all.
  proxy.getVersionWithCompletion([result, thread, done](auto version, auto build) {
    *result = std::make_pair(version.value_or(""), build.value_or(""));
    *thread = std::this_thread::get_id();
    // Notified last, after both results are stored, as the waiting thread reads them once its wait
    // succeeds.
    done->notify();
  });
  if (!done->waitFor(1)) return std::nullopt;
  if (replyThread != nullptr) *replyThread = *thread;
  return *result;
}

TEST(HelperClientTest, ConnectInstallsAMissingHelperWhoseRepliesArriveOffTheMainThread) {
  HelperSystem machine;
  // Guards the premise: if a helper were already there, the checks after connect would prove
  // nothing about installation.
  ASSERT_FALSE(std::filesystem::exists(machine.systemRoot.installedHelper()));
  auto connected = machine.makeXpc().connect(nullptr);
  ASSERT_TRUE(connected.ok()) << connected.error().description();
  struct stat st {};
  ASSERT_EQ(::stat(machine.systemRoot.installedHelper().c_str(), &st), 0);
  // S_IXUSR is the owner's execute bit; a helper copied without it could not be launched on demand
  // below.
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
  EXPECT_TRUE(std::filesystem::exists(machine.systemRoot.helperJobDescription()));

  std::thread::id replyThread;
  auto version = versionOf(*connected.value(), &replyThread);
  ASSERT_TRUE(version.has_value()) << "the daemon is launched on demand";
  EXPECT_EQ(*version, std::make_pair(std::string("1.0.0"), std::string("100")));
  EXPECT_NE(replyThread, std::this_thread::get_id());
}

// The authorization answer is fixed when the machine is built, before connect asks for it. Neither
// the program nor the socket may exist afterwards, so a refusal leaves no half-finished
// installation.
TEST(HelperClientTest, CancelledAuthorizationFailsConnectAndInstallsNothing) {
  HelperSystem machine(sim::AuthorizationAnswer::cancel);
  auto connected = machine.makeXpc().connect(nullptr);
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error().description(),
            "Helper installation error. Unable to get a valid loading authorization reference to "
            "load Helper daemon");
  EXPECT_FALSE(std::filesystem::exists(machine.systemRoot.installedHelper()));
  EXPECT_FALSE(std::filesystem::exists(machine.socket()));
}

TEST(HelperClientTest, KillNineInterruptsOnceAndTheNextMessageRelaunchesTheDaemon) {
  HelperSystem machine;
  machine.install();
  auto owner = std::make_shared<TestOwner>(machine.corePath());
  auto connected = machine.makeXpc().connect(owner);
  ASSERT_TRUE(connected.ok());
  // Has to come before the kill: the interruption handler takes the proxy from the owner, and
  // would find null here otherwise.
  owner->setRemote(connected.value());
  ASSERT_TRUE(versionOf(*connected.value()).has_value());
  // Read after the version request, since it is a first message that starts the daemon; right
  // after connect there may be no process to name.
  std::optional<pid_t> first = machine.daemonPid();
  ASSERT_TRUE(first.has_value());

  ASSERT_EQ(::kill(*first, SIGKILL), 0);
  // The interruption handler sends access:completion:, which relaunches the daemon, and then
  // restores the owner's state.
  ASSERT_TRUE(owner->restores.waitFor(1));
  std::optional<pid_t> second = machine.daemonPid();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *first);
  ASSERT_TRUE(versionOf(*connected.value()).has_value());
  // The versionOf calls go through `connected`, not through the owner, so a count of 1 comes from
  // the handler alone.
  EXPECT_EQ(owner->remoteReads(), 1) << "the interruption handler ran once" << machine.log();
  EXPECT_EQ(owner->restores.count(), 1u);
  owner->setRemote(nullptr);
}

TEST(HelperClientTest, InstalledHelperThatCannotBeLaunchedInvalidatesTheConnection) {
  HelperSystem machine;
  machine.placeHelperByHand("not a program");
  auto connected = machine.makeXpc().connect(nullptr);
  ASSERT_TRUE(connected.ok()) << "a proxy is returned at once";
  // Nothing has been sent yet, so the console line checked later must stem from the version
  // request and not from connect.
  EXPECT_TRUE(machine.console.lines().empty());
  // Atomic because a completion can run on another thread than the test's.
  std::atomic<bool> replied{false};
  connected.value()->getVersionWithCompletion([&](auto, auto) { replied = true; });
  ASSERT_TRUE(machine.console.written.waitFor(1));
  EXPECT_FALSE(replied);
  EXPECT_EQ(machine.console.lines(),
            std::vector<std::string>{"Unable to connect to Helper although it is installed"});
}

// Starts like the test before it, but the file is gone by the time the first message is sent. That
// difference alone changes the console line, so the cause is judged at failure time and not
// remembered from connect.
TEST(HelperClientTest, HelperRemovedBeforeTheConnectionFailsReadsNotInstalled) {
  HelperSystem machine;
  machine.placeHelperByHand("not a program");
  auto connected = machine.makeXpc().connect(nullptr);
  ASSERT_TRUE(connected.ok());
  std::filesystem::remove(machine.systemRoot.installedHelper());
  std::atomic<bool> replied{false};
  connected.value()->iosOff(machine.corePath(), [&] { replied = true; });
  ASSERT_TRUE(machine.console.written.waitFor(1));
  EXPECT_EQ(machine.console.lines(), std::vector<std::string>{"Helper is not installed"});
  EXPECT_FALSE(replied);
}

TEST(HelperClientTest, UpdateCheckReplacesAnOlderRunningDaemon) {
  HelperSystem machine;
  machine.putInBundle(TVX_OLD_DAEMON_PATH);
  machine.install();
  // The bundle now holds the newer program while the older one stays installed, which is the state
  // an application update leaves behind.
  machine.putInBundle(TVX_DAEMON_PATH);
  TVXXPC xpc = machine.makeXpc();
  auto old = xpc.connect(nullptr);
  ASSERT_TRUE(old.ok());
  auto oldVersion = versionOf(*old.value());
  ASSERT_TRUE(oldVersion.has_value());
  EXPECT_EQ(oldVersion->second, "90");

  EventCounter delivered;
  std::atomic<int> outcome{-1};
  xpc.checkForUpdate(old.value(), [&](std::optional<bool> hasUpdate) {
    // Folds the three possible answers into one number: 1 for true, 0 for false, 2 for none. The
    // initial -1 would mean that the callback never ran.
    outcome = hasUpdate ? (*hasUpdate ? 1 : 0) : 2;
    delivered.notify();
  });
  ASSERT_TRUE(delivered.waitFor(1));
  EXPECT_EQ(outcome, 1) << "re-installed";
  EXPECT_EQ(TempDir::read(machine.systemRoot.installedHelper()), TempDir::read(TVX_DAEMON_PATH));

  // Replacing the file does not end the process already running from it. It is told to exit, and
  // the lock must be free before the next connect, or the old daemon could still answer with build
  // 90.
  old.value()->exitHelper();
  ASSERT_TRUE(eventually([&] { return !machine.lockHeld(); })) << "the old daemon has exited";
  auto renewed = xpc.connect(nullptr);
  ASSERT_TRUE(renewed.ok());
  auto newVersion = versionOf(*renewed.value());
  ASSERT_TRUE(newVersion.has_value());
  EXPECT_EQ(newVersion->second, "100");
}

TEST(HelperClientTest, EveryOperationReachesTheDaemonAndSecretsStayOutOfItsFiles) {
  HelperSystem machine;
  machine.install();
  auto connected = machine.makeXpc().connect(nullptr);
  ASSERT_TRUE(connected.ok());
  TVXHelperProtocol& helper = *connected.value();
  const std::string core = machine.corePath();
  EventCounter replies;
  std::mutex mutex;
  std::vector<std::string> seen;
  // Makes a completion that records `what` and then notifies. `what` is copied because the
  // argument is gone when the reply comes; the list, mutex and counter are shared by reference.
  auto done = [&](std::string what) {
    return [&, what] {
      std::lock_guard lock(mutex);
      seen.push_back(what);
      replies.notify();
    };
  };
  // This completion takes arguments, so the recorder is built and called on the spot; a refusal
  // puts its code into the text and shows up in the comparison below.
  helper.access(core, [&](bool ok, auto code, auto) {
    done(ok ? "access ok" : "access refused: " + code.value_or(""))();
  });
  helper.tunnelInit(core, "app", "name", "brand", "model", "14.1", done("init"));
  helper.setToken(core, "app", "uid-secret-123", "token-secret-456", "device", "1.0",
                  done("token"));
  helper.setHive(core, "10.0.0.1", "443", "hive", "tls", "6400", "0", "off", done("hive"));
  helper.setForce(core, "on", done("force"));
  helper.setRule(core, "rules", done("rule"));
  helper.iosOn(core, "0", "", true, done("on"));
  helper.iosOff(core, done("off"));
  helper.getTunnelVersion(core, [&](std::string v) { done("version " + v)(); });
  // Nine operations were sent: access, init, token, hive, force, rule, on, off and version. The
  // list is compared in order, so replies must also arrive in the order of sending.
  ASSERT_TRUE(replies.waitFor(9));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, (std::vector<std::string>{"access ok", "init", "token", "hive", "force", "rule",
                                              "on", "off", "version test-core 1.0"}));
  }
  // The five device values stand in the file in the order they were passed, which shows that none
  // was swapped or lost on the way to the library.
  EXPECT_EQ(TempDir::read(core + ".init"), "app|name|brand|model|14.1\n");

  // The expected record stops right after the opening quote of the time, as the time differs on
  // each run. The uid and token are redacted while the other arguments stay readable.
  std::string journal = machine.journal();
  EXPECT_NE(
      journal.find(
          R"({"operation":"setToken:app:uid:token:device:version:completion:","arguments":[")" +
          core + R"(","app","<redacted>","<redacted>","device","1.0"],"time":")"),
      std::string::npos)
      << journal;
  // The exact record above covers one line; this search covers the whole journal and the log,
  // wherever else a secret might have been written.
  for (const std::string& file : {journal, machine.log()}) {
    EXPECT_EQ(file.find("uid-secret-123"), std::string::npos);
    EXPECT_EQ(file.find("token-secret-456"), std::string::npos);
  }
}

}  // namespace
}  // namespace tvx
