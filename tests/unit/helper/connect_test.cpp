/*
 * Checks how the app connects to its privileged helper and what it does when the connection
 * breaks. Connecting first makes sure the helper is installed, then opens a connection, sets its
 * interface and handlers, resumes it and returns a proxy. An interruption makes the handler send
 * the access message again through the owner's cached proxy and restore the state on the reply. An
 * invalidation writes a line to the console and tells an optional listener which proxy is lost.
 * The fake connections record what is sent and let the tests trigger replies, failures and breaks.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "fakes/value_printer.h"
#include "helper_fixture.h"

namespace tvx {
namespace {

using testing::FakeXpcConnection;

// An owner whose cached proxy the test sets; keeps every restore.
class TestOwner : public HelperOwner {
 public:
  // Returns a copy of the shared pointer made under the lock, so the caller's proxy stays alive
  // even if setRemote replaces the cached one meanwhile.
  std::shared_ptr<TVXHelperProtocol> remote() const override {
    std::lock_guard lock(mutex_);
    return remote_;
  }
  std::string dylib() const override {
    return "/Applications/Tarvenix.app/Contents/Frameworks/core.dylib";
  }
  void restoreHelperState(const std::shared_ptr<TVXHelperProtocol>& proxy) override {
    std::lock_guard lock(mutex_);
    restored_.push_back(proxy);
  }

  void setRemote(std::shared_ptr<TVXHelperProtocol> remote) {
    std::lock_guard lock(mutex_);
    remote_ = std::move(remote);
  }
  std::vector<std::shared_ptr<TVXHelperProtocol>> restored() const {
    std::lock_guard lock(mutex_);
    return restored_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<TVXHelperProtocol> remote_;
  std::vector<std::shared_ptr<TVXHelperProtocol>> restored_;
};

class ConnectTest : public testing::HelperFixture {
 protected:
  ~ConnectTest() override {
    // The connection's interruption handler holds the owner, which holds the proxy, and the
    // messages the connection keeps hold their completions.
    owner->setRemote(nullptr);
    for (auto& made : factory.made) made.connection->reset();
  }

  // A failed connection is recorded as a test failure and gives null, so the calling test goes on
  // and must not use the proxy unchecked.
  std::shared_ptr<TVXHelperProtocol> connectOk(std::shared_ptr<HelperOwner> withOwner) {
    auto result = makeXpc().connect(std::move(withOwner));
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().description());
    return result.ok() ? result.value() : nullptr;
  }
  // The first connection made in the test. at() throws if there is none, and tests that connect
  // more than once pick the later ones by index.
  FakeXpcConnection& connection() { return *factory.made.at(0).connection; }

  std::shared_ptr<TestOwner> owner = std::make_shared<TestOwner>();
};

TEST_F(ConnectTest, InstalledHelperGetsAPrivilegedConnectionWithoutInstalling) {
  fileSystem.add(kInstalledPath);
  auto proxy = connectOk(owner);
  ASSERT_NE(proxy, nullptr);
  ASSERT_EQ(factory.made.size(), 1u);
  EXPECT_EQ(factory.made[0].machServiceName, "com.tarvenix.mac.helper");
  EXPECT_EQ(factory.made[0].options, 0x1000u);
  EXPECT_EQ(connection().remoteInterface(), "TVXHelperProtocol");
  // An XPC connection starts suspended and carries no messages until it is resumed.
  EXPECT_EQ(connection().resumeCount(), 1);
  EXPECT_TRUE(connection().hasInvalidationHandler());
  EXPECT_TRUE(connection().hasInterruptionHandler());
  EXPECT_TRUE(authorization.creates().empty()) << "nothing installed";

  // Calling the returned proxy must produce a message on this very connection.
  proxy->getVersionWithCompletion([](auto, auto) {});
  ASSERT_EQ(connection().sentCount(), 1u);
  EXPECT_EQ(connection().operation(0), "getVersionWithCompletion:");
}

TEST_F(ConnectTest, MissingHelperIsInstalledBeforeTheConnectionOpens) {
  // The hook runs in the middle of the installation, which is the moment to see that no connection
  // exists yet. It then adds the file, as a real installation would.
  bless.onBless = [this] {
    EXPECT_TRUE(factory.made.empty()) << "installed before connecting";
    fileSystem.add(kInstalledPath);
  };
  EXPECT_NE(connectOk(owner), nullptr);
  EXPECT_EQ(bless.calls().size(), 1u);
  EXPECT_EQ(factory.made.size(), 1u);
}

// An installation cut short between the helper file and its job description: the file alone
// does not count as installed, so connecting installs again, and says why.
TEST_F(ConnectTest, HelperFileWithoutItsJobDescriptionIsInstalledAgain) {
  fileSystem.add(kInstalledPath);
  bless.jobDescriptionPresent = false;
  bless.onBless = [this] {
    EXPECT_TRUE(factory.made.empty()) << "installed before connecting";
    bless.jobDescriptionPresent = true;
  };
  EXPECT_NE(connectOk(owner), nullptr);
  EXPECT_EQ(bless.calls().size(), 1u);
  EXPECT_EQ(console.lines(),
            (std::vector<std::string>{
                "Helper job description is missing or unreadable; installing the Helper again"}));

  // Installed now: the next connection installs nothing and says nothing.
  EXPECT_NE(connectOk(owner), nullptr);
  EXPECT_EQ(bless.calls().size(), 1u);
  EXPECT_EQ(console.lines().size(), 1u);
}

TEST_F(ConnectTest, CancelledPromptFailsWithTheInstallationErrorAndOpensNothing) {
  // The helper file was not added, so connecting has to install and runs into the refused
  // authorization. The installation error comes back as the result of connect, unchanged.
  authorization.rightsStatus = errAuthorizationCanceled;
  auto result = makeXpc().connect(owner);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().description(),
            "Helper installation error. Unable to get a valid loading authorization reference to "
            "load Helper daemon");
  EXPECT_TRUE(factory.made.empty());
}

TEST_F(ConnectTest, ProxyThatDoesNotConformFailsWithTheRecordedErrorOrUnknown) {
  fileSystem.add(kInstalledPath);
  // The proxy cannot be used as the helper protocol. With no error recorded while it was made, the
  // message falls back to "Unknown error".
  factory.conforming = false;
  auto unknown = makeXpc().connect(owner);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().description(), "Helper connection error. Unknown error");

  // An error recorded while the proxy is made takes the place of the fallback: its text follows
  // the prefix "Helper connection error. ".
  factory.errorWhileMakingProxy = XpcError{XpcErrorKind::invalidated, "The service is gone."};
  auto recorded = makeXpc().connect(owner);
  ASSERT_FALSE(recorded.ok());
  EXPECT_EQ(recorded.error().kind(), XPCError::Kind::helperConnection);
  EXPECT_EQ(recorded.error().description(), "Helper connection error. The service is gone.");
}

TEST_F(ConnectTest, InvalidationWritesWhetherTheHelperIsInstalledAndKeepsTheOwnersProxy) {
  struct Case {
    bool helperFile;
    bool jobDescription;
    const char* line;
  };
  // Installed means that both the helper file and its job description are there. Either one
  // missing gives the same line.
  const Case cases[] = {
      {true, true, "Unable to connect to Helper although it is installed"},
      {true, false, "Helper is not installed"},
      {false, true, "Helper is not installed"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Each round starts from a complete installation, because the one before may have taken a part
    // away. Otherwise connecting would install the helper again.
    fileSystem.add(kInstalledPath);
    bless.jobDescriptionPresent = true;
    auto proxy = connectOk(owner);
    owner->setRemote(proxy);
    // The parts are removed only after connecting, so the line has to come from a look at the
    // installation when the handler runs, not from what connect found.
    if (!c.helperFile) fileSystem.remove(kInstalledPath);
    bless.jobDescriptionPresent = c.jobDescription;
    FakeXpcConnection& made = *factory.made.at(i).connection;
    // Counted just before the invalidation, so lines from earlier rounds do not matter.
    const std::size_t before = console.lines().size();
    made.invalidate();
    made.invalidate();  // a connection is invalidated for good: its handler runs once
    ASSERT_EQ(console.lines().size(), before + 1) << c.line;
    EXPECT_EQ(console.lines().back(), c.line);
    EXPECT_EQ(owner->remote(), proxy) << "the owner lets go of it, not the connection";
  }
}

TEST_F(ConnectTest, InvalidationNamesTheProxyMadeForThatConnectionUntilItHasGone) {
  fileSystem.add(kInstalledPath);
  std::vector<std::shared_ptr<TVXHelperProtocol>> named;
  auto listen = [&named](const std::shared_ptr<TVXHelperProtocol>& proxy) {
    named.push_back(proxy);
  };
  // Two connections share one owner and one listener. Breaking the second shows that the proxy
  // named belongs to the broken connection and is not simply the first or the owner's.
  auto first = makeXpc().connect(owner, listen).value();
  auto second = makeXpc().connect(owner, listen).value();
  factory.made.at(1).connection->invalidate();
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0], second) << "each connection names its own proxy";
  EXPECT_EQ(console.lines(),
            std::vector<std::string>{"Unable to connect to Helper although it is installed"})
      << "after the line it always wrote";

  // A proxy that has gone already is not named (nor kept alive by the connection).
  std::weak_ptr<TVXHelperProtocol> gone = first;
  // This was the last strong reference. If the connection or its handlers held the proxy strongly,
  // it would not expire and the two could keep each other alive.
  first.reset();
  EXPECT_TRUE(gone.expired());
  factory.made.at(0).connection->invalidate();
  EXPECT_EQ(named.size(), 1u);
}

TEST_F(ConnectTest, InterruptionWithACachedProxySendsAccessThenRestoresOnTheReply) {
  fileSystem.add(kInstalledPath);
  auto proxy = connectOk(owner);
  // Connecting does not fill the owner's cache. The test does it, since the interruption handler
  // asks the owner for its proxy.
  owner->setRemote(proxy);
  connection().interrupt();
  ASSERT_EQ(connection().sentCount(), 1u);
  // The message starts with the operation's name, followed by the owner's dylib path as its
  // argument.
  EXPECT_EQ(connection().body(0),
            (ValueList{Value("access:completion:"),
                       Value("/Applications/Tarvenix.app/Contents/Frameworks/core.dylib")}));
  EXPECT_TRUE(owner->restored().empty()) << "restored only on the reply";
  // The reply reports a refusal, yet the state is still restored: its arrival is what counts.
  connection().reply(0, {Value(false), Value("dylib_refused"), Value("core.dylib")});
  ASSERT_EQ(owner->restored().size(), 1u) << "the reply's values are not read";
  EXPECT_EQ(owner->restored()[0], proxy);
}

TEST_F(ConnectTest, InterruptionWithoutOwnerOrWithoutCachedProxySendsNothing) {
  fileSystem.add(kInstalledPath);
  // With a null owner the connection still opens, and its interruption handler must cope with
  // having nobody to ask.
  auto noOwnerProxy = connectOk(nullptr);
  connection().interrupt();
  EXPECT_EQ(connection().sentCount(), 0u);

  // Here there is an owner, but its cached proxy was never set. The proxy returned by connect is
  // not used in its place.
  auto proxy = connectOk(owner);
  FakeXpcConnection& ownersConnection = *factory.made.at(1).connection;
  ownersConnection.interrupt();
  EXPECT_EQ(ownersConnection.sentCount(), 0u);
  EXPECT_TRUE(owner->restored().empty());
}

TEST_F(ConnectTest, UndeliverableMessageRunsTheErrorHandlerAndNeverItsReply) {
  fileSystem.add(kInstalledPath);
  auto proxy = connectOk(owner);
  int replies = 0;
  // After a failed delivery the completion does not run at all. Code that waits for it needs
  // another way to stop waiting.
  proxy->iosOff("/core.dylib", [&] { ++replies; });
  connection().fail(0, XpcError{XpcErrorKind::invalidated, "gone"});
  EXPECT_EQ(replies, 0);
}

}  // namespace
}  // namespace tvx
