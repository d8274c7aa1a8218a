// Faults while the app serves: the helper daemon killed with calls in flight, the UI layer going
// away mid-call, and a damaged saved-configurations file in packet-tunnel mode.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "app_machine.h"
#include "support/eventually.h"

namespace tvx::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Operation names and arguments (the core library's path left out) of the journal lines from
// byte `offset` on.
std::vector<std::pair<std::string, json>> journalFrom(const std::filesystem::path& journal,
                                                      std::size_t offset) {
  std::string text = readFile(journal);
  std::vector<std::pair<std::string, json>> entries;
  if (offset >= text.size()) return entries;
  std::istringstream lines(text.substr(offset));
  for (std::string line; std::getline(lines, line);) {
    json entry = json::parse(line, nullptr, false);
    if (entry.is_discarded() || !entry.contains("operation")) continue;
    json arguments = entry.value("arguments", json::array());
    if (entry["operation"] != "getVersionWithCompletion:" && !arguments.empty()) {
      arguments.erase(arguments.begin());
    }
    entries.emplace_back(entry["operation"].get<std::string>(), arguments);
  }
  return entries;
}

// Whether `expected` occurs in `entries` in order (other entries may come between).
bool containsInOrder(const std::vector<std::pair<std::string, json>>& entries,
                     const std::vector<std::pair<std::string, json>>& expected) {
  std::size_t next = 0;
  for (const auto& entry : entries) {
    if (next < expected.size() && entry == expected[next]) ++next;
  }
  return next == expected.size();
}

// The settings a UI layer gives before switching the tunnel on, and what the daemon's journal
// shows of them when they are restored (in restore order; token and uid redacted).
struct Settings {
  std::vector<std::pair<std::string, Value>> calls{
      {"init", textMap({{"app", "tarvenix"},
                        {"device_name", "laptop"},
                        {"device_brand", "acme"},
                        {"device_model", "book"},
                        {"device_os_version", "14.0"}})},
      {"set_token", textMap({{"app", "tarvenix"},
                             {"uid", "uid-41"},
                             {"token", "token-42"},
                             {"device", "laptop"},
                             {"version", "1.0.0"}})},
      {"set_hive", textMap({{"ip", "203.0.113.10"}, {"port", "443"}, {"hive", "eu-west"}})},
      {"set_force_routing", textMap({{"state", "off"}})},
      {"set_rules", textMap({{"rules", ".*"}})},
      {"on", textMap({{"tlsMode", "1"}, {"dnsMode", "doh"}})},
  };
  std::vector<std::pair<std::string, json>> restored{
      {"access:completion:", json::array()},
      {"tunnelInit:deviceApp:deviceName:deviceBrand:deviceModel:deviceOsVersion:completion:",
       {"tarvenix", "laptop", "acme", "book", "14.0"}},
      {"setToken:app:uid:token:device:version:completion:",
       {"tarvenix", "<redacted>", "<redacted>", "laptop", "1.0.0"}},
      {"setHive:ip:port:hive:dnsProtocol:uploadSpeedLimit:downloadSpeedLimit:ipv6Enable:"
       "completion:",
       {"203.0.113.10", "443", "eu-west", "tls", "6400", "0", "off"}},
      {"setForce:state:completion:", {"off"}},
      {"setRule:rules:completion:", {".*"}},
      {"iosOn:tlsMode:dnsMode:useProxy:completion:", {"1", "doh", false}},
  };

  void give(Connection& ui) const {
    for (const auto& [method, arguments] : calls) {
      callAbsent(ui, method, arguments);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
};

// Five kills in an ordinary run; TVX_DAEMON_KILLS=100 for the long run of the reliability notes.
TEST(ReliabilityFaults, DaemonKilledRepeatedlyWithCallsInFlight) {
  const int kKills = countFromEnvironment("TVX_DAEMON_KILLS", 5);
  constexpr std::int64_t kBatch = 300;
  AppMachine machine;
  machine.launch();
  auto ui = machine.connect();
  ASSERT_NE(ui, nullptr);
  // Installs the helper, which the app then launches on demand.
  ASSERT_NO_FATAL_FAILURE(callAbsent(*ui, "access"));
  Settings settings;
  ASSERT_NO_FATAL_FAILURE(settings.give(*ui));
  ASSERT_TRUE(machine.daemonPid());

  // Every daemon the app launches from now on holds every second reply back for a second, so
  // that calls are still waiting at the daemon when it is killed.
  std::filesystem::path wrapper = machine.dir / "helper-wrapper";
  std::ofstream(wrapper) << "#!/bin/sh\nexec " << machine.bundledHelper().string()
                         << " --hold-every 2 --hold-ms 1000 \"$@\"\n";
  std::filesystem::permissions(wrapper, std::filesystem::perms(0755));
  std::filesystem::rename(wrapper, machine.installedHelper());

  ReplyLog replies;
  std::vector<std::int64_t> all;
  std::map<std::int64_t, ReplyLog::Clock::time_point> sentAt;
  std::set<pid_t> killed;
  for (int kill = 1; kill <= kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    std::vector<std::int64_t> batch = idRange(kill * 100000, kBatch);
    auto now = ReplyLog::Clock::now();
    ASSERT_TRUE(sendCalls(*ui, batch, "set_rules", textMap({{"rules", ".*"}})));
    for (std::int64_t id : batch) sentAt[id] = now;
    all.insert(all.end(), batch.begin(), batch.end());
    // Some of the batch have been answered: the daemon is at work on the rest.
    ASSERT_TRUE(eventually([&] {
      replies.drain(*ui);
      for (std::int64_t id : batch) {
        if (replies.entries.count(id)) return true;
      }
      return false;
    }));
    auto pid = machine.daemonPid();
    ASSERT_TRUE(pid);
    ASSERT_FALSE(killed.count(*pid)) << "the same daemon is still serving";
    std::size_t offset = std::filesystem::file_size(machine.daemonJournal());
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    auto killedAt = ReplyLog::Clock::now();
    killed.insert(*pid);
    // The app notices, launches the daemon again and restores every setting, the tunnel last.
    bool restored = eventually([&] {
      replies.drain(*ui);
      return containsInOrder(journalFrom(machine.daemonJournal(), offset), settings.restored);
    });
    ASSERT_TRUE(restored) << readFile(machine.daemonJournal()).substr(offset);
    std::printf("kill %d: restored %.3f s after the kill\n", kill,
                std::chrono::duration<double>(ReplyLog::Clock::now() - killedAt).count());
    ASSERT_TRUE(eventually([&] {
      auto now = machine.daemonPid();
      return now && !killed.count(*now);
    }));
  }

  replies.readUntilAnswered(*ui, all);
  replies.readUntil(*ui, ReplyLog::Clock::now() + 1500ms);  // longer than a held reply
  EXPECT_THAT(replies.problems(all, "absent"), IsEmpty());
  // The calls a killed daemon took with it were answered by the app's 5-second limit.
  int late = 0;
  for (std::int64_t id : all) {
    auto it = replies.entries.find(id);
    if (it != replies.entries.end() && it->second.arrived - sentAt[id] >= 5s) ++late;
  }
  std::printf("%d of %zu calls were answered by the time limit\n", late, all.size());
  EXPECT_GT(late, 0);

  auto version = ui->call(kVpnChannel, "set_force_routing", textMap({{"state", "on"}}));
  ASSERT_TRUE(version);
  EXPECT_EQ(describe(*version), "absent");
  EXPECT_TRUE(machine.app->running());
  EXPECT_THAT(machine.app->output(), Not(HasSubstr("Unable to connect to Helper")));
}

// The daemon killed again as soon as its successor serves, before the restore could finish:
// the next successor still gets every setting.
TEST(ReliabilityFaults, DaemonKilledAgainDuringTheRestoreStillGetsEverySetting) {
  AppMachine machine;
  machine.launch();
  auto ui = machine.connect();
  ASSERT_NE(ui, nullptr);
  ASSERT_NO_FATAL_FAILURE(callAbsent(*ui, "access"));
  Settings settings;
  ASSERT_NO_FATAL_FAILURE(settings.give(*ui));
  // Successors hold their first reply (the restore's access) for a second.
  std::filesystem::path wrapper = machine.dir / "helper-wrapper";
  std::ofstream(wrapper) << "#!/bin/sh\nexec " << machine.bundledHelper().string()
                         << " --hold-every 1 --hold-ms 1000 \"$@\"\n";
  std::filesystem::permissions(wrapper, std::filesystem::perms(0755));
  std::filesystem::rename(wrapper, machine.installedHelper());

  std::set<pid_t> killed;
  auto killServing = [&] {
    auto pid = machine.daemonPid();
    ASSERT_TRUE(pid);
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    killed.insert(*pid);
  };
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::size_t first = std::filesystem::file_size(machine.daemonJournal());
    killServing();
    ASSERT_TRUE(eventually([&] {
      auto now = machine.daemonPid();
      return now && !killed.count(*now);
    }));
    // Killed while the restore's access waits for its reply.
    std::size_t offset = std::filesystem::file_size(machine.daemonJournal());
    killServing();
    ASSERT_FALSE(containsInOrder(journalFrom(machine.daemonJournal(), first), settings.restored));
    ASSERT_TRUE(eventually([&] {
      return containsInOrder(journalFrom(machine.daemonJournal(), offset), settings.restored);
    })) << readFile(machine.daemonJournal()).substr(offset);
  }
  auto reply = ui->call(kVpnChannel, "set_force_routing", textMap({{"state", "on"}}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(describe(*reply), "absent");
  EXPECT_TRUE(machine.app->running());
}

TEST(ReliabilityFaults, UiConnectionClosedMidCallLeavesTheOthersTheirOwnReplies) {
  constexpr std::int64_t kCalls = 400;
  constexpr auto kHold = 1500ms;
  AppMachine machine;
  ASSERT_TRUE(
      machine.startDaemon({"--hold-every", "2", "--hold-ms", std::to_string(kHold.count())}));
  machine.launch();
  auto leaving = machine.connect();
  auto staying = machine.connect();
  ASSERT_NE(leaving, nullptr);
  ASSERT_NE(staying, nullptr);
  ASSERT_NO_FATAL_FAILURE(callAbsent(*staying, "access"));

  // Both connections use the same ids: each must get the replies to its own calls only.
  std::vector<std::int64_t> ids = idRange(1, kCalls);
  ASSERT_TRUE(sendCalls(*leaving, ids, "set_rules", textMap({{"rules", ".*"}})));
  ASSERT_TRUE(sendCalls(*staying, ids, "tunnel_property", textMap({{"key", "deviceName"}})));
  ASSERT_TRUE(sendCalls(*staying, idRange(kCalls + 1, kCalls), "set_force_routing",
                        textMap({{"state", "on"}})));
  ReplyLog leavingReplies;
  ASSERT_TRUE(leavingReplies.readOne(*leaving, kPatience));
  leaving.reset();  // with most of its calls still waiting at the daemon

  ReplyLog stayingReplies;
  std::vector<std::int64_t> stayingIds = idRange(1, 2 * kCalls);
  stayingReplies.readUntilAnswered(*staying, stayingIds);
  // The held replies of the closed connection's calls come back meanwhile.
  stayingReplies.readUntil(*staying, ReplyLog::Clock::now() + kHold + 1s);
  EXPECT_THAT(stayingReplies.problems(stayingIds), IsEmpty());
  for (std::int64_t id : stayingIds) {
    // The property (empty before "init") answers at once; the routing calls wait for the daemon.
    ASSERT_EQ(stayingReplies.entries[id].first, id <= kCalls ? "text " : "absent") << id;
  }

  // A new connection is served, the app never stopped.
  auto fresh = machine.connect();
  ASSERT_NE(fresh, nullptr);
  auto reply = fresh->call(kVpnChannel, "set_rules", textMap({{"rules", "after"}}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(describe(*reply), "absent");
  EXPECT_TRUE(machine.app->running());
}

TEST(ReliabilityFaults, QuitWithCallsWaitingAtTheDaemonExitsCleanly) {
  AppMachine machine;
  ASSERT_TRUE(machine.startDaemon({"--hold-every", "2", "--hold-ms", "1000"}));
  machine.launch();
  auto ui = machine.connect();
  ASSERT_NE(ui, nullptr);
  ASSERT_NO_FATAL_FAILURE(callAbsent(*ui, "access"));

  ASSERT_TRUE(sendCalls(*ui, idRange(1, 2000), "set_rules", textMap({{"rules", ".*"}})));
  ReplyLog replies;
  ASSERT_TRUE(replies.readOne(*ui, kPatience));
  ASSERT_TRUE(ui->event("quit"));
  // The termination path switches the tunnel off at the daemon and the process ends with 0,
  // whatever is still waiting; the connection closes without a second reply to any call.
  EXPECT_EQ(machine.app->exitStatus(), 0) << machine.app->errors();
  replies.readUntil(*ui, ReplyLog::Clock::now() + 100ms);
  for (const auto& [id, entry] : replies.entries) EXPECT_EQ(entry.count, 1) << id;
  EXPECT_TRUE(ui->closedByPeer());
  EXPECT_THAT(readFile(machine.daemonJournal()), HasSubstr("iosOff:completion:"));
}

// Packet-tunnel mode with a saved-configurations file the app cannot use. The manager's errors
// do not reach the UI layer: every call answers as designed ("get_status" false, the others
// absent), nothing starts, the app stays up, and the file keeps its bytes.
TEST(ReliabilityFaults, DamagedConfigurationsFileLeavesTheFileAsItWasAndTheAppServing) {
  if (::geteuid() == 0 && !AppMachine::separateUser()) {
    GTEST_SKIP() << "running as root without a user \"nobody\" to make file modes bind";
  }
  const std::string anotherApp =
      R"([{"owner": "com.example.other", "enabled": true, "localizedDescription": "Other",)"
      R"( "protocol": {"serverAddress": "elsewhere", "disconnectOnSleep": false,)"
      R"( "providerBundleIdentifier": null}, "identifier": "0E1F0C8A-0000-4000-8000-000000000001"}])"
      "\n";
  struct Case {
    const char* name;
    std::string content;
    std::filesystem::perms file;
    std::filesystem::perms folder;
  };
  using std::filesystem::perms;
  const Case cases[] = {
      {"unreadable", anotherApp, perms::none, perms(0755)},
      {"malformed", R"([{"owner": "com.tarvenix.mac", "enabled": tru)", perms(0644), perms(0755)},
      {"an element without owner", R"([{"enabled": true, "localizedDescription": "Tarvenix"}])",
       perms(0644), perms(0755)},
      {"read-only in a read-only folder", anotherApp, perms(0444), perms(0555)},
  };
  const std::vector<std::pair<std::string, std::optional<Value>>> calls{
      {"set_token", textMap({{"app", "tarvenix"},
                             {"uid", "uid-1"},
                             {"token", "token-1"},
                             {"device", "laptop"},
                             {"version", "1.0.0"}})},
      {"set_hive", textMap({{"ip", "203.0.113.10"}, {"port", "443"}, {"hive", "eu-west"}})},
      {"set_force_routing", textMap({{"state", "on"}})},
      {"access", std::nullopt},
      {"on", textMap({{"tlsMode", "1"}})},
      {"get_status", std::nullopt},
      {"set_rules", textMap({{"rules", ".*"}})},
      {"off", std::nullopt},
  };

  // One machine per case, all running at once.
  std::vector<std::unique_ptr<AppMachine>> machines;
  for (const Case& c : cases) {
    auto machine = std::make_unique<AppMachine>(AppMachine::Mode::packetTunnel);
    std::filesystem::path file = machine->configurations();
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << c.content;
    machine->handOver(machine->root);
    std::filesystem::permissions(file, c.file);
    std::filesystem::permissions(file.parent_path(), c.folder);
    machine->launch();
    machines.push_back(std::move(machine));
  }
  for (std::size_t i = 0; i < machines.size(); ++i) {
    const Case& c = cases[i];
    AppMachine& machine = *machines[i];
    SCOPED_TRACE(c.name);
    auto ui = machine.connect();
    ASSERT_NE(ui, nullptr);
    std::vector<std::int64_t> ids;
    for (std::size_t k = 0; k < calls.size(); ++k) {
      ids.push_back(static_cast<std::int64_t>(k + 1));
      ASSERT_TRUE(ui->sendCall(ids.back(), kVpnChannel, calls[k].first, calls[k].second));
    }
    ReplyLog replies;
    replies.readUntilAnswered(*ui, ids);
    replies.readUntil(*ui, ReplyLog::Clock::now() + 500ms);
    EXPECT_THAT(replies.problems(ids), IsEmpty());
    for (std::size_t k = 0; k < calls.size(); ++k) {
      EXPECT_EQ(replies.entries[ids[k]].first, calls[k].first == "get_status" ? "false" : "absent")
          << calls[k].first;
    }
    // Still serving.
    auto print = ui->call(kVpnChannel, "print", textMap({{"message", "after"}}));
    ASSERT_TRUE(print);
    EXPECT_EQ(describe(*print), "absent");
    EXPECT_TRUE(machine.app->running());

    std::filesystem::path file = machine.configurations();
    EXPECT_EQ(std::filesystem::status(file).permissions(), c.file);
    EXPECT_EQ(std::filesystem::status(file.parent_path()).permissions(), c.folder);
    std::filesystem::permissions(file.parent_path(), perms(0755));
    std::filesystem::permissions(file, perms(0644));
    EXPECT_EQ(readFile(file), c.content);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_THAT(names, ::testing::ElementsAre("vpn-configurations.json"));
    EXPECT_THAT(readFile(machine.root / "var/log/PacketTunnel.jsonl"),
                Not(HasSubstr(R"("event":"start")")));
  }
}

}  // namespace
}  // namespace tvx::testing
