// Load: ten thousand calls in flight at once over the app's socket in helper mode, the helper
// daemon answering some of them after the app's 5-second limit.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_machine.h"

namespace tvx::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::int64_t kCalls = 10000;
constexpr int kHoldEvery = 3;
constexpr auto kHold = 6500ms;  // longer than the app's limit of 5 s
constexpr auto kLimit = 5s;

TEST(ReliabilityLoad, TenThousandCallsInFlightEachAnsweredOnceAcrossTheTimeLimit) {
  AppMachine machine;
  // The daemon is up before the app's first call: that call installs the helper (blessing
  // leaves a running daemon alone) and then finds the socket served, so the app launches none.
  ASSERT_TRUE(machine.startDaemon(
      {"--hold-every", std::to_string(kHoldEvery), "--hold-ms", std::to_string(kHold.count())}));
  pid_t daemonPid = machine.daemon->pid();
  machine.launch();
  auto ui = machine.connect();
  ASSERT_NE(ui, nullptr);
  // The first "access" installs the helper and checks its version (2 replies of the daemon).
  ASSERT_NO_FATAL_FAILURE(callAbsent(*ui, "access"));
  ASSERT_TRUE(std::filesystem::exists(machine.installedHelper()));
  ASSERT_EQ(machine.daemonPid(), daemonPid) << "the app launched a daemon of its own";

  // "set_rules" with its rules goes to the daemon under the 5-second limit and answers absent
  // either way.
  std::vector<std::int64_t> ids = idRange(1000, kCalls);
  auto sent = ReplyLog::Clock::now();
  ASSERT_TRUE(sendCalls(*ui, ids, "set_rules", textMap({{"rules", ".*"}})));
  auto allSent = ReplyLog::Clock::now();

  ReplyLog replies;
  replies.readUntilAnswered(*ui, ids);
  // The daemon's held replies come back to the app after its limit; none may reach the UI.
  replies.readUntil(*ui, allSent + kHold + 1500ms);
  EXPECT_THAT(replies.problems(ids, "absent"), IsEmpty());

  // Replies within the limit, and replies from the limit (answered by the app's timer).
  std::int64_t early = 0;
  std::int64_t late = 0;
  auto lastEarly = sent;
  for (const auto& [id, entry] : replies.entries) {
    if (entry.count == 0) continue;
    if (entry.arrived - sent < kLimit - 1s) {
      ++early;
      lastEarly = std::max(lastEarly, entry.arrived);
    }
    if (entry.arrived - sent >= kLimit) ++late;
  }
  RecordProperty("early", std::to_string(early));
  RecordProperty("late", std::to_string(late));
  std::printf(
      "sent %lld calls in %.3f s; %lld answered within 4 s (the last after %.3f s), %lld after "
      "5 s\n",
      static_cast<long long>(kCalls), std::chrono::duration<double>(allSent - sent).count(),
      static_cast<long long>(early), std::chrono::duration<double>(lastEarly - sent).count(),
      static_cast<long long>(late));
  // Every held call waits for the app's timer; the others are answered by the daemon, all of
  // them within 4 s on an idle machine, fewer on a loaded one or under a sanitizer (the app
  // relays calls and replies on one queue), but never none.
  EXPECT_GE(late, kCalls / kHoldEvery);
  EXPECT_GT(early, 0);

  // The app still serves, on this connection and on a new one.
  auto version = ui->call(kVpnChannel, "get_tunnel_version");
  ASSERT_TRUE(version);
  EXPECT_THAT(describe(*version), HasSubstr("text "));
  auto other = machine.connect();
  ASSERT_NE(other, nullptr);
  auto print = other->call(kVpnChannel, "print", textMap({{"message", "still here"}}));
  ASSERT_TRUE(print);
  EXPECT_EQ(describe(*print), "absent");
  EXPECT_TRUE(machine.app->running());
  EXPECT_THAT(machine.app->output(), HasSubstr("still here\n"));
  EXPECT_THAT(machine.daemon->errors(), IsEmpty());
  EXPECT_THAT(readFile(machine.daemonLog()), HasSubstr("holding back one reply in every 3"));
}

}  // namespace
}  // namespace tvx::testing
