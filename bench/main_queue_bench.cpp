// 100,000 timers pending on the real main queue (AsioMainQueue): what one costs to schedule, and
// what one costs to fire. The floor of each, measured in the same run: the same records in a
// bare binary heap (std::priority_queue) on one thread, no lock, no event loop.
//
//   build/bench/main_queue_bench
//
// Counters, medians over the batches of 100,000, per timer: median_ns, floor_ns, ratio.

#include <benchmark/benchmark.h>

#include <functional>
#include <queue>
#include <vector>

#include "bench_support.h"
#include "runtime/asio_main_queue.h"

namespace tvx::bench {
namespace {

constexpr int kTimers = 100000;

// The bare heap: a deadline, a sequence number and the task, ordered as the queue orders them.
struct BareTimer {
  Clock::time_point deadline;
  std::uint64_t sequence;
  std::function<void()> task;
  bool operator>(const BareTimer& other) const {
    return deadline != other.deadline ? deadline > other.deadline : sequence > other.sequence;
  }
};
using BareHeap = std::priority_queue<BareTimer, std::vector<BareTimer>, std::greater<>>;

// Medians over the batches, per timer: median_ns, floor_ns, ratio.
void report(benchmark::State& state, Samples& subject, Samples& floor) {
  reportAgainstFloor(state, subject, floor, "ns", 1e9 / kTimers);
}

// Scheduling 100,000 timers one second ahead (none fires), each task as large as a pending
// call's time limit (two shared pointers).
void BM_TimerInsert(benchmark::State& state) {
  auto a = std::make_shared<int>(0);
  auto b = std::make_shared<int>(0);
  Samples subjectSamples;
  Samples floorSamples;
  for (auto _ : state) {
    {
      sim::AsioMainQueue queue;
      auto start = Clock::now();
      for (int i = 0; i < kTimers; ++i) queue.after(1, [a, b] { ++*a; });
      double subject = secondsSince(start);
      subjectSamples.add(subject);
      state.SetIterationTime(subject);
    }
    {
      BareHeap heap;
      std::uint64_t sequence = 0;
      auto start = Clock::now();
      for (int i = 0; i < kTimers; ++i) {
        heap.push(BareTimer{Clock::now() + std::chrono::seconds(1), sequence++, [a, b] { ++*a; }});
      }
      floorSamples.add(secondsSince(start));
    }
  }
  report(state, subjectSamples, floorSamples);
}
BENCHMARK(BM_TimerInsert)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Firing 100,000 timers that are all due: from run() until the last task has run.
void BM_TimerFire(benchmark::State& state) {
  Samples subjectSamples;
  Samples floorSamples;
  for (auto _ : state) {
    int fired = 0;
    {
      sim::AsioMainQueue queue;
      for (int i = 0; i < kTimers; ++i) {
        queue.after(0, [&fired, &queue] {
          if (++fired == kTimers) queue.stop();
        });
      }
      auto start = Clock::now();
      queue.run();
      double subject = secondsSince(start);
      subjectSamples.add(subject);
      state.SetIterationTime(subject);
    }
    if (fired != kTimers) {
      state.SkipWithError("not every timer fired");
      return;
    }
    {
      BareHeap heap;
      std::uint64_t sequence = 0;
      int bareFired = 0;
      for (int i = 0; i < kTimers; ++i) {
        heap.push(BareTimer{Clock::now(), sequence++, [&bareFired] { ++bareFired; }});
      }
      auto start = Clock::now();
      while (!heap.empty() && heap.top().deadline <= Clock::now()) {
        auto task = std::move(const_cast<BareTimer&>(heap.top()).task);
        heap.pop();
        task();
      }
      floorSamples.add(secondsSince(start));
      benchmark::DoNotOptimize(bareFired);
    }
  }
  report(state, subjectSamples, floorSamples);
}
BENCHMARK(BM_TimerFire)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace tvx::bench

BENCHMARK_MAIN();
