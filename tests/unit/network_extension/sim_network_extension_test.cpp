/*
 * Drives SimNetworkExtension through saving, loading, starting, messaging and stopping tunnels.
 * Results travel two ways: save, load and accepted messages call back on another thread and are
 * awaited through promises, while status changes are posted to a main queue that the test thread
 * runs by hand. An observer therefore sees nothing until runNext is called, although status() can
 * already show the new state. The fixture uses zero delays so that sessions move on at once; one
 * test builds its own slow instance to hold the states in between.
 */
#include "network_extension/sim_network_extension.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "blocking_main_queue.h"
#include "fakes/temporary_root.h"
#include "network_extension/configuration_file.h"

namespace tvx::sim {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// An upper bound for one wait, reached only when something expected does not arrive.
constexpr auto kPatience = 10s;

class SimNetworkExtensionTest : public ::testing::Test {
 protected:
  // Runs after all members are constructed, so the extension already exists at this point but no
  // test has saved or loaded yet.
  SimNetworkExtensionTest() { root_.createFolders(); }

  // The callback refers to locals of this function, so it must have run before the function
  // returns; waiting on the future ensures that. The thread id is stored before set_value, which
  // makes it visible to this thread once get() returns.
  NetworkExtension::Managers load() {
    std::promise<std::pair<NetworkExtension::Managers, std::optional<SystemError>>> loaded;
    std::thread::id thread;
    extension_.loadAllFromPreferences([&](auto managers, auto error) {
      thread = std::this_thread::get_id();
      loaded.set_value({std::move(managers), std::move(error)});
    });
    auto future = loaded.get_future();
    EXPECT_EQ(future.wait_for(kPatience), std::future_status::ready);
    auto [managers, error] = future.get();
    EXPECT_NE(thread, std::this_thread::get_id()) << "results come on the stand-in's thread";
    EXPECT_FALSE(error);
    return managers;
  }

  // Turns the callback into a plain return value: empty on success, the error otherwise.
  std::optional<SystemError> save(TunnelProviderManager& manager) {
    std::promise<std::optional<SystemError>> saved;
    manager.saveToPreferences([&](auto error) { saved.set_value(std::move(error)); });
    auto future = saved.get_future();
    EXPECT_EQ(future.wait_for(kPatience), std::future_status::ready);
    return future.get();
  }

  // Saving with enabled set also disables the configurations saved earlier, which a test with two
  // of them has to expect. The check is an EXPECT because an ASSERT cannot be used in a function
  // that returns a value.
  std::shared_ptr<TunnelProviderManager> savedConfiguration(bool enabled = true) {
    auto manager = extension_.makeManager();
    manager->setProtocolConfiguration(TunnelProviderProtocol{"Tarvenix", false});
    manager->setLocalizedDescription("Tarvenix");
    manager->setEnabled(enabled);
    EXPECT_FALSE(save(*manager));
    return manager;
  }

  // Runs main-queue deliveries until the observed status is `status`.
  bool waitForStatus(VPNStatus status) {
    // Tests the last status seen before running anything, so a status that was already delivered
    // returns at once. The patience applies to each task, not to the whole wait.
    while (seen_.empty() || seen_.back() != status) {
      if (!queue_.runNext(kPatience)) return false;
    }
    return true;
  }

  std::vector<json> journal() {
    std::vector<json> events;
    std::istringstream lines(testing::readFile(root_.packetTunnelJournal()));
    for (std::string line; std::getline(lines, line);) events.push_back(json::parse(line));
    return events;
  }

  // The order of these members matters: each is built from those above it, and destruction runs
  // the other way, so the token is dropped before the list its observer writes to and before the
  // extension itself.
  testing::TemporaryRoot temporary_;
  SystemRoot root_{temporary_.path()};
  testing::BlockingMainQueue queue_;
  SimNetworkExtension extension_{root_, queue_, "com.tarvenix.mac",
                                 SimNetworkExtension::Timing{0ms, 0ms}};
  std::vector<VPNStatus> seen_;
  std::unique_ptr<NetworkExtension::ObservationToken> token_ =
      extension_.observeStatusChanges([this](const auto& connection) {
        // The ASSERT leaves only the lambda, not the test, but it does prevent the dereference on
        // the next line. Configurations observed here need a protocol with this server address.
        ASSERT_TRUE(connection->manager());
        EXPECT_EQ(connection->manager()->protocolConfiguration()->serverAddress, "Tarvenix");
        seen_.push_back(connection->status());
      });
};

TEST_F(SimNetworkExtensionTest, ANewConfigurationIsInvalidUntilSavedThenDisconnected) {
  auto manager = extension_.makeManager();
  EXPECT_FALSE(manager->isEnabled());
  EXPECT_EQ(manager->protocolConfiguration(), std::nullopt);
  EXPECT_EQ(manager->connection()->status(), VPNStatus::Invalid);
  // Start reports a refusal through its return value, on the calling thread, so no queue or
  // promise is involved. An unsaved configuration is refused as invalid, before the question of
  // being enabled comes up.
  auto error = manager->connection()->startTunnel({});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), SimNetworkExtension::kConfigurationInvalid);

  manager->setProtocolConfiguration(TunnelProviderProtocol{"Tarvenix", false});
  manager->setEnabled(true);
  ASSERT_FALSE(save(*manager));
  EXPECT_EQ(manager->connection()->status(), VPNStatus::Disconnected);
  EXPECT_EQ(manager->connection()->manager(), manager);

  auto loaded = load();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_NE(loaded[0], manager) << "every load gives new objects";
  EXPECT_TRUE(loaded[0]->isEnabled());
  EXPECT_EQ(loaded[0]->protocolConfiguration(), (TunnelProviderProtocol{"Tarvenix", false}));
}

// Cannot use load(), which expects success. The error code comes from ConfigurationFile and must
// reach the caller unchanged.
TEST_F(SimNetworkExtensionTest, LoadFailsOnAMalformedFile) {
  testing::writeFile(root_.vpnConfigurations(), "{broken");
  std::promise<std::optional<SystemError>> loaded;
  extension_.loadAllFromPreferences([&](auto managers, auto error) {
    EXPECT_TRUE(managers.empty());
    loaded.set_value(error);
  });
  auto future = loaded.get_future();
  ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready);
  auto error = future.get();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), ConfigurationFile::kMalformed);
}

TEST_F(SimNetworkExtensionTest, SessionConnectsAnswersMessagesAndDisconnects) {
  auto manager = savedConfiguration();
  auto connection = manager->connection();

  std::optional<SystemError> refused;
  std::thread::id refusedOn;
  // A refusal calls back before sendProviderMessage returns, on the same thread, so plain locals
  // are enough. The accepted message further down answers from another thread and needs a promise.
  connection->sendProviderMessage("{}", [&](auto error, auto reply) {
    refused = error;
    refusedOn = std::this_thread::get_id();
    EXPECT_FALSE(reply);
  });
  ASSERT_TRUE(refused) << "refused at once";
  EXPECT_EQ(refused->code(), SimNetworkExtension::kNotConnected);
  EXPECT_EQ(refusedOn, std::this_thread::get_id());

  ASSERT_FALSE(connection->startTunnel({{"token", "tok-secret"}, {"uid", "uid-secret"}}));
  ASSERT_TRUE(waitForStatus(VPNStatus::Connected));
  EXPECT_EQ(connection->status(), VPNStatus::Connected);
  // No error here does not mean that a second session began; the journal count at the end shows
  // that only one start was recorded.
  EXPECT_FALSE(connection->startTunnel({})) << "a running tunnel is left as it is";

  std::promise<std::optional<std::string>> replied;
  std::thread::id replyThread;
  connection->sendProviderMessage(R"({"cmd": "setforce", "state":"1"})", [&](auto error, auto r) {
    EXPECT_FALSE(error);
    replyThread = std::this_thread::get_id();
    replied.set_value(r);
  });
  auto reply = replied.get_future();
  ASSERT_EQ(reply.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(reply.get());
  EXPECT_NE(replyThread, std::this_thread::get_id());

  connection->stopTunnel();
  ASSERT_TRUE(waitForStatus(VPNStatus::Disconnected));

  // Read only after Disconnected was observed, so that the stop record has been written by then.
  auto events = journal();
  ASSERT_EQ(events.size(), 3u);  // the second start did nothing
  EXPECT_EQ(events[0]["event"], "start");
  EXPECT_EQ(events[0]["options"]["token"], "<redacted>");
  EXPECT_EQ(events[0]["options"]["uid"], "<redacted>");
  EXPECT_EQ(events[1]["event"], "message");
  EXPECT_EQ(events[1]["text"], R"({"cmd": "setforce", "state":"1"})");
  EXPECT_EQ(events[2]["event"], "stop");
  EXPECT_EQ(testing::readFile(root_.packetTunnelJournal()).find("secret"), std::string::npos);
}

TEST_F(SimNetworkExtensionTest, StartIsConnectingAtOnceAndStopIsDisconnectingAtOnce) {
  testing::BlockingMainQueue queue;
  // With an hour for each delay the session cannot reach Connected or Disconnected during the
  // test, so the states in between can be checked without a race. The separate queue holds only
  // this instance's deliveries.
  SimNetworkExtension slow(root_, queue, "com.tarvenix.mac", SimNetworkExtension::Timing{1h, 1h});
  std::vector<VPNStatus> seen;
  auto token = slow.observeStatusChanges(
      [&](const auto& connection) { seen.push_back(connection->status()); });
  auto manager = slow.makeManager();
  manager->setProtocolConfiguration(TunnelProviderProtocol{"Tarvenix", false});
  manager->setEnabled(true);
  ASSERT_FALSE(save(*manager));
  auto connection = manager->connection();

  ASSERT_FALSE(connection->startTunnel({}));
  EXPECT_EQ(connection->status(), VPNStatus::Connecting);
  // One delivery is run for one change, so the list shows exactly what that change announced.
  ASSERT_TRUE(queue.runNext(kPatience));
  EXPECT_EQ(seen, std::vector<VPNStatus>{VPNStatus::Connecting});
  std::optional<SystemError> notYet;
  connection->sendProviderMessage("{}", [&](auto error, auto) { notYet = error; });
  EXPECT_TRUE(notYet) << "not connected yet";

  connection->stopTunnel();
  EXPECT_EQ(connection->status(), VPNStatus::Disconnecting);
  ASSERT_TRUE(queue.runNext(kPatience));
  EXPECT_EQ(seen, (std::vector<VPNStatus>{VPNStatus::Connecting, VPNStatus::Disconnecting}));
  // The call reports no error, yet it neither starts a session nor changes the status, so a caller
  // cannot take the empty result as proof of a start.
  EXPECT_FALSE(connection->startTunnel({})) << "ignored while going down";
  EXPECT_EQ(connection->status(), VPNStatus::Disconnecting);
}

// The configuration is saved, so its status is Disconnected, not Invalid, and the refusal has its
// own code to tell the two cases apart.
TEST_F(SimNetworkExtensionTest, ADisabledConfigurationDoesNotStart) {
  auto manager = savedConfiguration(false);
  auto error = manager->connection()->startTunnel({});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), SimNetworkExtension::kConfigurationDisabled);
  EXPECT_EQ(manager->connection()->status(), VPNStatus::Disconnected);
}

TEST_F(SimNetworkExtensionTest, EnablingAnotherConfigurationStopsTheRunningOne) {
  auto first = savedConfiguration();
  ASSERT_FALSE(first->connection()->startTunnel({}));
  ASSERT_TRUE(waitForStatus(VPNStatus::Connected));
  // Saving a second enabled configuration disables the first in the file, and that must end the
  // session running under it without a call to stopTunnel.
  auto second = savedConfiguration();
  ASSERT_TRUE(waitForStatus(VPNStatus::Disconnected));
  EXPECT_EQ(first->connection()->status(), VPNStatus::Disconnected);
  EXPECT_TRUE(first->isEnabled()) << "an object in memory changes only when loaded again";
  auto loaded = load();
  ASSERT_EQ(loaded.size(), 2u);
  // The second was appended, so the loaded order is the order of saving. These are new objects
  // read from the file and show the change that the first object in memory does not.
  EXPECT_FALSE(loaded[0]->isEnabled());
  EXPECT_TRUE(loaded[1]->isEnabled());
}

// The second observer shows that deliveries did take place. Without it an empty list would prove
// nothing, as the queue might simply not have run.
TEST_F(SimNetworkExtensionTest, DroppedTokenStopsDeliveries) {
  auto manager = savedConfiguration();
  std::vector<VPNStatus> other;
  auto otherToken = extension_.observeStatusChanges(
      [&](const auto& connection) { other.push_back(connection->status()); });
  // Dropped before the start, so none of the session's changes may reach the fixture's observer.
  token_.reset();
  ASSERT_FALSE(manager->connection()->startTunnel({}));
  while (other.empty() || other.back() != VPNStatus::Connected) {
    ASSERT_TRUE(queue_.runNext(kPatience));
  }
  EXPECT_TRUE(seen_.empty());
}

}  // namespace
}  // namespace tvx::sim
