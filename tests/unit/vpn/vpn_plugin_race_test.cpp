// Real threads against the VPN bridge: helper replies on another thread racing the main-queue
// timers, and hasUpdate assignments racing readers of remote. Run under the thread sanitizer.
#include <gtest/gtest.h>

#include <thread>

#include "bridge_fixture.h"

namespace tvx::testing {
namespace {

class VPNPluginRace : public BridgeFixture {};

TEST_F(VPNPluginRace, RepliesRacingTimersAnswerEachCallOnce) {
  make(false);
  constexpr int kCalls = 2000;
  std::vector<std::shared_ptr<RecordingResult>> results;
  for (int i = 0; i < kCalls; ++i) {
    results.push_back(call(i % 2 == 0 ? "set_rules" : "on", texts({{"rules", "r"}})));
  }
  auto calls = helper->calls();
  std::thread replies([&calls] {
    for (auto& c : calls) {
      if (c.done) c.done();
    }
  });
  queue.advance(5);
  replies.join();
  for (const auto& result : results) ASSERT_EQ(result->count(), 1u);
}

TEST_F(VPNPluginRace, HasUpdateAssignmentsRacingReadersOfRemote) {
  make(false);
  call("off");  // connects: the helper backend is known from here
  auto backend = helperBackend();
  ASSERT_NE(backend, nullptr);
  // Bounded loops, so that the fake helper's record of calls stays small.
  std::thread assigner([&] {
    for (int i = 0; i < 3000; ++i) {
      backend->setHasUpdate(true);
      backend->setHasUpdate(std::nullopt);
    }
  });
  std::thread reader([&] {
    for (int i = 0; i < 3000; ++i) {
      if (auto proxy = backend->remote()) backend->restoreHelperState(proxy);
    }
  });
  std::vector<std::shared_ptr<RecordingResult>> results;
  for (int i = 0; i < 300; ++i) {
    results.push_back(call("set_force_routing", texts({{"state", "on"}})));
    queue.runUntilIdle();
  }
  assigner.join();
  reader.join();
  queue.advance(10);  // every timer, and every scheduled reconnect, has run
  for (const auto& result : results) ASSERT_EQ(result->count(), 1u);
  // Each cached proxy is told to exit at most once per time it was cached.
  int exits = 0;
  for (const auto& name : helper->operations())
    exits += name == helper_operations::ExitHelper::selector;
  EXPECT_LE(exits, connects);
}

}  // namespace
}  // namespace tvx::testing
