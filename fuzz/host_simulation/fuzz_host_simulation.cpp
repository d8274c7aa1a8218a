// The deterministic simulation of the whole host with a fuzzer's input as its choices: the
// scheduler's, the platform model's, the workload's and the faults'. A broken rule aborts, with
// the rule and the last lines of the run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "run.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tvx::simulation::RunOptions options;
  options.steps = 5000;
  tvx::simulation::RunOutcome outcome = tvx::simulation::runBytes(data, size, options);
  if (outcome.violation) {
    const auto& v = *outcome.violation;
    std::fprintf(stderr, "host simulation: step %llu (%s s): %s: %s\n  swarm: %s\n%s",
                 static_cast<unsigned long long>(v.step),
                 tvx::simulation::Trace::time(v.time).c_str(), v.invariant.c_str(),
                 v.detail.c_str(), outcome.swarm.c_str(), outcome.lastLines.c_str());
    std::abort();
  }
  return 0;
}
