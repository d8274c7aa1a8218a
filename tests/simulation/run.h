#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "oracle.h"

namespace tvx::simulation {

struct RunOptions {
  // Steps of the first phase at the most (the events not yet due are dropped).
  std::uint64_t steps = 1'000'000;
  // Where every line of the trace goes (none: kept only as a hash and the last lines).
  std::FILE* trace = nullptr;
};

struct RunOutcome {
  std::optional<Oracle::Violation> violation;
  std::uint64_t traceHash = 0;
  std::uint64_t steps = 0;
  std::uint64_t firstPhaseSteps = 0;
  std::uint64_t calls = 0;
  Oracle::Counts counts;
  std::string swarm;
  std::string lastLines;  // the trace's last lines, for a failure's report
};

// One whole run: a fresh host on a fresh machine, the first phase, the quiet phase, quit and
// the drain, every rule checked after every step. The seed decides everything.
RunOutcome runSeed(std::uint64_t seed, const RunOptions& options);

// The same from a fuzzer's input: its bytes are the choices.
RunOutcome runBytes(const std::uint8_t* data, std::size_t size, const RunOptions& options);

}  // namespace tvx::simulation
