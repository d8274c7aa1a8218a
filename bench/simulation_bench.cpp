// The deterministic simulation's own speed on one core: whole seeds (a fresh host, the first
// phase, the quiet phase, quit, the drain, every rule checked after every step), seeds 1..10000
// one after another. Items are the channel calls the runs made.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "run.h"

namespace {

void BM_SimulationSeeds(benchmark::State& state) {
  std::uint64_t seed = 1;
  std::uint64_t calls = 0;
  std::uint64_t steps = 0;
  for (auto _ : state) {
    tvx::simulation::RunOutcome outcome = tvx::simulation::runSeed(seed++, {});
    if (outcome.violation) {
      state.SkipWithError("a seed broke a rule: run host_simulation on it");
      break;
    }
    calls += outcome.calls;
    steps += outcome.steps;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(calls));
  state.counters["calls/s"] =
      benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate);
  state.counters["seeds/s"] =
      benchmark::Counter(static_cast<double>(seed - 1), benchmark::Counter::kIsRate);
  state.counters["steps/s"] =
      benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SimulationSeeds)->Iterations(10000)->Repetitions(3)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
