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
    {0, "(placeholder: no seed has failed yet)"},
};

}  // namespace tvx::simulation
