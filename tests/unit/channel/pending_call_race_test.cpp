// Completions on other threads race each other and the time limit on the main thread; each call
// is answered exactly once. The recording result counts every answer it is given, so a second
// answer that slips past `replied` shows as a count of two. Meant for the thread sanitizer build
// as much as for the ordinary one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>
#include <vector>

#include "channel/pending_call.h"
#include "fakes/manual_main_queue.h"
#include "fakes/recording_result.h"

namespace tvx {
namespace {

class PendingCallRace : public ::testing::Test {
 protected:
  // Starts calls, up to `calls` in all, whose time limits fall 1 virtual second from now.
  void start(int calls) {
    std::size_t from = results.size();
    results.resize(static_cast<std::size_t>(calls));
    for (std::size_t i = from; i < results.size(); ++i) {
      auto& result = results[i];
      PendingCall::start(
          queue, 1, result.result(), [this](const auto& p) { pendings.push_back(p); },
          [](MethodResult& r) { r.success(false); });
    }
  }
  // How many calls were answered more than once; every call must have been answered.
  int answeredTwice() {
    int twice = 0;
    for (const auto& result : results) {
      EXPECT_TRUE(result.answered());
      if (result.count() > 1) ++twice;
    }
    return twice;
  }

  testing::ManualMainQueue queue;
  std::deque<testing::RecordingResult> results;
  std::vector<PendingCall::Ref> pendings;
};

// Two reply threads meet on every call at the same moment: call by call, each waits (spinning)
// until the other has arrived, then both answer, so that the window between testing `replied`
// and setting it is hit over and over. Two threads only answer at the same moment while both
// have a core, which a loaded machine grants now and then: batches of calls run until the two
// answers of 2,000 calls have overlapped (or 20 seconds have passed, and the test is skipped
// after its checks). The timers, fired after, find every call answered.
TEST_F(PendingCallRace, TwoCompletionsMeetingOnEveryCallAnswerItOnce) {
  constexpr int kBatch = 5000;
  constexpr int kOverlapsWanted = 2000;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::atomic<int> overlaps{0};
  int calls = 0;
  while (overlaps.load() < kOverlapsWanted && std::chrono::steady_clock::now() < deadline) {
    std::size_t first = pendings.size();
    start(calls += kBatch);
    std::atomic<int> arrived{0};
    std::atomic<int> answering{0};
    auto complete = [&](bool value) {
      for (int n = 0; n < kBatch; ++n) {
        arrived.fetch_add(1);
        // Spins, so that both leave together; yields now and then, so that a thread without a
        // core gets one.
        for (int spins = 1; arrived.load() < 2 * (n + 1); ++spins) {
          if (spins % 256 == 0) std::this_thread::yield();
        }
        if (answering.fetch_add(1) == 1) overlaps.fetch_add(1);
        pendings[first + n]->answer([value](MethodResult& r) { r.success(value); });
        answering.fetch_sub(1);
      }
    };
    std::thread a(complete, true);
    std::thread b(complete, false);
    a.join();
    b.join();
  }
  EXPECT_EQ(queue.advance(1), static_cast<std::size_t>(calls));
  EXPECT_EQ(answeredTwice(), 0) << "calls answered more than once, in " << calls << " calls of "
                                << overlaps.load() << " overlapping answers";
  if (overlaps.load() < kOverlapsWanted) {
    GTEST_SKIP() << "the two threads answered at the same moment only " << overlaps.load()
                 << " times in 20 seconds: the machine is too busy for this race";
  }
}

// Completions on two threads (one walking forwards, one backwards) while the main thread fires
// the timers: three contenders per call.
TEST_F(PendingCallRace, CompletionsRacingTheTimerAnswerExactlyOnce) {
  constexpr int kCalls = 4000;
  start(kCalls);
  auto complete = [this](bool forwards) {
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
  EXPECT_EQ(answeredTwice(), 0) << "calls answered more than once";
}

}  // namespace
}  // namespace tvx
