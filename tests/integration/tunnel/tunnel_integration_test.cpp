// The tunnel manager on the simulated network extension: the real saved-configurations file,
// the stand-in's thread, the provider stand-in with its journal, the system log file, the main
// queue's event loop on a thread of its own, and the core library stand-in linked at load time.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "fakes/fake_bundle.h"
#include "fakes/temporary_root.h"
#include "log/file_system_log.h"
#include "network_extension/configuration_file.h"
#include "network_extension/sim_network_extension.h"
#include "runtime/asio_main_queue.h"
#include "runtime/system_root.h"
#include "support/eventually.h"
#include "tunnel/linked_core_library.h"
#include "tunnel/vpn_manager.h"

namespace tvx {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::eventually;

// Bounds the wait inside call(); the polls through eventually() below use that function's own
// default limit.
constexpr auto kPatience = 10s;
// Both values contain the word SECRET, so one search for it finds either of them in a file.
const std::string kToken = "tok-SECRET-4711";
const std::string kUid = "uid-SECRET-0815";

// The test body runs on gtest's thread while mainThread_ runs the queue. The helpers post manager
// calls to that queue and bring the answer back through a promise, so neither call() nor status()
// may be used from a task on the queue: it would wait for itself.
class TunnelIntegrationTest : public ::testing::Test {
 protected:
  TunnelIntegrationTest() { root_.createFolders(); }

  ~TunnelIntegrationTest() override {
    // run() has to return before join() can, and the thread must be joined here, before the
    // members it uses are destroyed; destroying a joinable std::thread would also end the process.
    queue_.stop();
    mainThread_.join();
  }

  // Runs `operation` on the main thread and waits for its completion.
  std::optional<SystemError> call(std::function<void(VPNManager::Completion)> operation) {
    // Shared, because a completion that comes after the wait has given up still needs a promise to
    // set. Completing twice would throw from set_value.
    auto done = std::make_shared<std::promise<std::optional<SystemError>>>();
    auto future = done->get_future();
    queue_.post([operation, done] {
      operation([done](std::optional<SystemError> error) { done->set_value(std::move(error)); });
    });
    if (future.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "no completion";
      // A timeout returns an error and not an empty optional, so a caller's ASSERT_FALSE stops the
      // test as well.
      return SystemError("test", -1);
    }
    return future.get();
  }

  bool status() {
    auto answer = std::make_shared<std::promise<bool>>();
    auto future = answer->get_future();
    queue_.post([this, answer] { manager_.status([answer](bool c) { answer->set_value(c); }); });
    // Waits without a limit, unlike call().
    return future.get();
  }

  void giveSettings() {
    // Returns before the settings are applied and ignores their completions. Callers rely on the
    // queue running this task ahead of the start they post next.
    queue_.post([this] {
      manager_.tunnelInit("desktop", "Studio", "Acme", "Notebook-3", "14.1");
      manager_.setToken("tarvenix", kUid, kToken, "mac", "1.0.0", [](auto) {});
      manager_.setHive("203.0.113.7", "443", "hive-eu", std::nullopt, std::nullopt, std::nullopt,
                       std::nullopt, [](auto) {});
      manager_.setForce("0", [](auto) {});
    });
  }

  json configurations() { return json::parse(testing::readFile(root_.vpnConfigurations())); }

  // Events come back in file order, one JSON object per line, so tests can address them by index.
  std::vector<json> journal() {
    std::vector<json> events;
    std::istringstream lines(testing::readFile(root_.packetTunnelJournal()));
    for (std::string line; std::getline(lines, line);) events.push_back(json::parse(line));
    return events;
  }

  // Returns void because the ASSERT_ macros need it. On success the journal holds one event, the
  // start, which is why later events are counted from index 1.
  void connect() {
    ASSERT_FALSE(call([this](auto done) { manager_.access(std::move(done)); }));
    giveSettings();
    ASSERT_FALSE(call([this](auto done) { manager_.start("1", std::move(done)); }));
    // The start's completion does not have to mean connected, so the status is polled.
    ASSERT_TRUE(eventually([this] { return status(); }));
  }

  // The order matters: each member is built from earlier ones, and the thread comes last so that
  // the queue begins to run only when the manager exists. Destruction goes in reverse, leaving the
  // temporary folder until the end.
  testing::TemporaryRoot temporary_;
  sim::SystemRoot root_{temporary_.path()};
  sim::AsioMainQueue queue_;
  sim::FileSystemLog log_{root_.systemLog(), "Tarvenix"};
  testing::FakeBundle bundle_;
  LinkedCoreLibrary core_;
  sim::SimNetworkExtension extension_{root_, queue_, "com.tarvenix.mac"};
  VPNManager manager_{extension_, bundle_, log_, core_};
  std::thread mainThread_{[this] { queue_.run(); }};
};

TEST_F(TunnelIntegrationTest, AccessCreatesTheConfigurationInTheFile) {
  EXPECT_FALSE(std::filesystem::exists(root_.vpnConfigurations()));
  ASSERT_FALSE(call([this](auto done) { manager_.access(std::move(done)); }));
  auto saved = configurations();
  ASSERT_EQ(saved.size(), 1u);
  ASSERT_TRUE(saved[0]["identifier"].is_string());
  // The identifier is only required to be a string; with it removed, the rest can be compared
  // exactly, so an extra or missing key fails.
  saved[0].erase("identifier");
  EXPECT_EQ(saved[0], json::parse(R"({"owner": "com.tarvenix.mac", "enabled": true,
      "localizedDescription": "Tarvenix", "protocol": {"serverAddress": "Tarvenix",
      "disconnectOnSleep": false, "providerBundleIdentifier": null}})"));
  EXPECT_FALSE(status());

  // A second access finds it: nothing is added.
  ASSERT_FALSE(call([this](auto done) { manager_.access(std::move(done)); }));
  EXPECT_EQ(configurations().size(), 1u);
}

TEST_F(TunnelIntegrationTest, StartReEnablesOursAndDisablesAnotherAppsConfiguration) {
  testing::writeFile(root_.vpnConfigurations(), R"([
    {"owner": "com.other.vpn", "identifier": "OTHER", "enabled": true, "localizedDescription": "Other",
     "protocol": {"serverAddress": "vpn.example", "disconnectOnSleep": true, "providerBundleIdentifier": "com.other.vpn.tunnel"}},
    {"owner": "com.tarvenix.mac", "identifier": "MINE", "enabled": false, "localizedDescription": "Tarvenix",
     "protocol": {"serverAddress": "Tarvenix", "disconnectOnSleep": false, "providerBundleIdentifier": null},
     "note": "kept"}
  ])");
  giveSettings();
  ASSERT_FALSE(call([this](auto done) { manager_.start("2", std::move(done)); }));

  auto saved = configurations();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0]["identifier"], "OTHER");
  EXPECT_EQ(saved[0]["enabled"], false);
  EXPECT_EQ(saved[0]["protocol"]["providerBundleIdentifier"], "com.other.vpn.tunnel");
  EXPECT_EQ(saved[1]["identifier"], "MINE");
  EXPECT_EQ(saved[1]["enabled"], true);
  // A key that the test invented survives the rewrite of the file.
  EXPECT_EQ(saved[1]["note"], "kept");

  auto events = journal();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "start");
  const json& options = events[0]["options"];
  // The exact count catches an option added or dropped that the checks below don't name.
  EXPECT_EQ(options.size(), 20u);
  EXPECT_EQ(options["tlsMode"], "2");
  // Neither the rules nor the DNS protocol was set by this test, so these two are what the manager
  // sends when given none.
  EXPECT_EQ(options["rules"], ".*");
  EXPECT_EQ(options["dnsProtocol"], "tls");
  EXPECT_EQ(options["deviceModel"], "Notebook-3");
  EXPECT_EQ(options["token"], "<redacted>");
  EXPECT_EQ(options["uid"], "<redacted>");
}

TEST_F(TunnelIntegrationTest, StatusReachesConnectedOnceAccessHasRegisteredTheObserver) {
  connect();
  EXPECT_TRUE(status());

  ASSERT_FALSE(call([this](auto done) { manager_.stop(std::move(done)); }));
  ASSERT_TRUE(eventually([this] { return !status(); }));
  auto events = journal();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["event"], "stop");
}

TEST_F(TunnelIntegrationTest, CommandMessageReachesTheProviderJournalWithoutSecrets) {
  connect();
  ASSERT_FALSE(call([this](auto done) {
    // The version differs from the 1.0.0 of giveSettings(), so the journal text below can only
    // come from this call.
    manager_.setToken("tarvenix", kUid, kToken, "mac", "1.0.1", std::move(done));
  }));
  ASSERT_FALSE(call([this](auto done) { manager_.setRule(".*", std::move(done)); }));

  auto events = journal();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1]["event"], "message");
  const std::string sent = R"m({"cmd": "settoken", "app":"tarvenix", "uid":")m" + kUid +
                           R"m(", "token":")m" + kToken +
                           R"m(", "device":"mac", "version":"1.0.1"})m";
  // The size is that of the message as sent, while the text is redacted: two 15-character secrets
  // become two 10-character marks, so the text is 10 bytes shorter than the count.
  EXPECT_EQ(events[1]["bytes"], sent.size());
  EXPECT_EQ(
      events[1]["text"],
      R"m({"cmd": "settoken", "app":"tarvenix", "uid":"<redacted>", "token":"<redacted>", "device":"mac", "version":"1.0.1"})m");
  EXPECT_EQ(events[2]["bytes"], 32);
  EXPECT_EQ(events[2]["text"], R"m({"cmd": "setrule", "rules":".*"})m");

  // No file of the system root holds either secret.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_.root())) {
    if (!entry.is_regular_file()) continue;
    std::string content = testing::readFile(entry.path());
    EXPECT_EQ(content.find("SECRET"), std::string::npos) << entry.path();
  }
}

TEST_F(TunnelIntegrationTest, MalformedFileFailsTheLoadAndStaysAsItWas) {
  const std::string malformed = R"([{"owner": "com.tarvenix.mac", "enabled": tru)";
  testing::writeFile(root_.vpnConfigurations(), malformed);
  giveSettings();
  for (const char* operation : {"access", "start", "stop"}) {
    SCOPED_TRACE(operation);
    // The settings were given beforehand and each operation still fails with the file's own error,
    // so the load is what stops it.
    auto error = call([this, operation](auto done) {
      if (std::string(operation) == "access") manager_.access(std::move(done));
      if (std::string(operation) == "start") manager_.start("1", std::move(done));
      if (std::string(operation) == "stop") manager_.stop(std::move(done));
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), sim::ConfigurationFile::kErrorDomain);
    EXPECT_EQ(error->code(), sim::ConfigurationFile::kMalformed);
  }
  EXPECT_EQ(testing::readFile(root_.vpnConfigurations()), malformed);
  // No journal means the failed start never reached the provider.
  EXPECT_FALSE(std::filesystem::exists(root_.packetTunnelJournal()));
}

TEST_F(TunnelIntegrationTest, StopWithoutAConfigurationWritesTheSystemLogLine) {
  // Posted directly, since call() would wait for a completion that must not come and report its
  // absence as a failure.
  queue_.post([this] { manager_.stop([](auto) { ADD_FAILURE() << "stop must not complete"; }); });
  ASSERT_TRUE(eventually([this] { return std::filesystem::exists(root_.systemLog()); }));
  std::string text = testing::readFile(root_.systemLog());
  // Only the end is compared, leaving whatever precedes the message on its line open.
  EXPECT_TRUE(text.ends_with(
      "[vpn] reload init The operation could not be completed. (com.tarvenix.mac error 0.)\n"))
      << text;
  EXPECT_FALSE(std::filesystem::exists(root_.vpnConfigurations()));
}

TEST_F(TunnelIntegrationTest, CoreLibraryEntriesThroughTheManager) {
  // Called straight from the test thread: this test posts nothing to the queue, so no task uses
  // the manager meanwhile.
  manager_.tunnelInit("desktop", "Studio", std::nullopt, "Model-13", "14.1");
  EXPECT_EQ(manager_.tunnelProperty("deviceName"), "Studio");
  // A brand that was not given reads as empty text, just like an unknown or absent property name.
  EXPECT_EQ(manager_.tunnelProperty("deviceBrand"), "");
  EXPECT_EQ(manager_.tunnelProperty("deviceModel"), "Model-13");
  EXPECT_EQ(manager_.tunnelProperty("unknown"), "");
  EXPECT_EQ(manager_.tunnelProperty(std::nullopt), "");
  EXPECT_FALSE(manager_.getTunnelVersion().empty());
}

TEST(CoreLibraryFile, IsCoreDylibWithTheThreeEntries) {
  std::filesystem::path file = TVX_CORE_FILE;
  EXPECT_EQ(file.filename(), "core.dylib");
  // RTLD_NOW resolves every function at load, so an undefined one fails here and not at its first
  // call.
  void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  for (const char* entry : {"TunnelInit", "TunnelProperty", "TunnelVersion"}) {
    EXPECT_NE(dlsym(library, entry), nullptr) << entry;
  }
  dlclose(library);
}

TEST(CoreLibraryFile, ResultsStayValidAcrossThreads) {
  LinkedCoreLibrary core;
  core.init("a", "b", "c", "d", "e");
  std::vector<std::thread> threads;
  // Threads only count mismatches; the single check comes after the join.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&core, &wrong, t] {
      for (int i = 0; i < 500; ++i) {
        // One thread keeps initializing with the same values while all four read, so "b" stays the
        // only right answer throughout the 2000 property reads.
        if (t == 0) core.init("a", "b", "c", "d", "e");
        if (core.property("deviceName") != "b") ++wrong;
        if (core.version().empty()) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tvx
