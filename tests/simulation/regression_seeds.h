#pragma once

#include <cstdint>

namespace tvx::simulation {

// Seeds that once broke a rule, each with what it found. `make test` replays them all; a seed
// stays here after its fault is mended.
struct RegressionSeed {
  std::uint64_t seed;
  const char* found;
};

inline constexpr RegressionSeed kRegressionSeeds[] = {
    {1, "an invalidated connection kept by the bridge: every later helper call timed out"},
    {4, "an invalidated connection kept by the update channel: every later update timed out"},
    {3, "a start whose configuration was found after a later \"off\" started the tunnel"},
    {35, "two calls that found no configuration each saved one"},
    {2, "quitting with no helper installed and no connection installed the helper"},
    {2771, "an update check and a connect each installed the helper: two administrator prompts"},
    {17685, "the oracle: an update that waited for another installation takes its refusal"},
};

}  // namespace tvx::simulation
