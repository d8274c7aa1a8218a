// Completions on other threads race the time limit on the main thread; each call is answered
// exactly once. Meant for the thread sanitizer build as much as for the ordinary one.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "channel/pending_call.h"
#include "fakes/manual_main_queue.h"
#include "fakes/recording_result.h"

namespace tvx {
namespace {

TEST(PendingCallRace, CompletionsRacingTheTimerAnswerExactlyOnce) {
  constexpr int kCalls = 4000;
  testing::ManualMainQueue queue;
  std::vector<std::shared_ptr<testing::RecordingResult>> results;
  std::vector<std::shared_ptr<PendingCall>> pendings;
  for (int i = 0; i < kCalls; ++i) {
    auto result = std::make_shared<testing::RecordingResult>();
    results.push_back(result);
    PendingCall::start(queue, 1, result, [&](const auto& p) { pendings.push_back(p); },
                       [](MethodResult& r) { r.success(false); });
  }

  // Two "reply queues" each complete every call (one walking forwards, one backwards) while
  // the main thread fires the timers: three contenders per call.
  auto complete = [&pendings](bool forwards) {
    for (int n = 0; n < kCalls; ++n) {
      int i = forwards ? n : kCalls - 1 - n;
      pendings[i]->answer([](MethodResult& r) { r.success(true); });
    }
  };
  std::thread a(complete, true);
  std::thread b(complete, false);
  queue.advance(1);
  a.join();
  b.join();

  for (const auto& result : results) {
    ASSERT_EQ(result->count(), 1u);
    EXPECT_TRUE(result->answered());
  }
}

}  // namespace
}  // namespace tvx
