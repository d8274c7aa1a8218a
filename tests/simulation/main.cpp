// The deterministic simulation of the whole host: runs seeds and reports the first that breaks
// a rule, with the command that replays it.
//
//   host_simulation --seeds N            seeds 1..N
//   host_simulation --seed S [--seeds N] seed S (or S..S+N-1)
//   host_simulation --steps K            at most K steps in each seed's first phase
//   host_simulation --no-shrink          report a failing seed without looking for a shorter run
//   host_simulation --trace              every step of the run on standard output
//   host_simulation --twice              runs each seed twice and compares the traces' hashes
//   host_simulation --regressions        the seeds that once failed
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "regression_seeds.h"
#include "run.h"

namespace {

using tvx::simulation::RunOptions;
using tvx::simulation::RunOutcome;

// The choices of one invocation. The fields outside `run` steer main's loop, while `run` is handed
// on to runSeed. seedGiven and countGiven record whether the option appeared, which the values
// alone can't tell, as 1 may be typed or the default.
struct Options {
  std::uint64_t first = 1;
  std::uint64_t count = 1;
  bool seedGiven = false;
  bool countGiven = false;
  bool twice = false;
  bool regressions = false;
  bool shrink = true;
  RunOptions run;
};

// Ends the process with status 2, which keeps a bad command line apart from a failing seed (status
// 1). Callers rely on its not returning: number() and parse() have no recovery path after it.
[[noreturn]] void usage(const char* problem) {
  std::fprintf(stderr,
               "host_simulation: %s\n"
               "usage: host_simulation [--seed S] [--seeds N] [--steps K] [--trace] [--twice] "
               "[--regressions]\n",
               problem);
  std::exit(2);
}

std::uint64_t number(const char* text, const char* option) {
  char* end = nullptr;
  // strtoull sets errno on overflow but doesn't clear it on success, so an older error would
  // otherwise be taken for this one. The `end` tests catch the rest: "" leaves end at text, and
  // "12x" leaves it at the x.
  errno = 0;
  unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0')
    usage((std::string(option) + " takes a number").c_str());
  return value;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Moves `i` itself, so the loop's own increment then steps past the value and doesn't read it
    // as an option. With `--seed 7 --twice`, i goes from the option to 7 here and to `--twice` in
    // the loop.
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) usage((arg + " needs a value").c_str());
      return argv[++i];
    };
    if (arg == "--seed") {
      o.first = number(next(), "--seed");
      o.seedGiven = true;
    } else if (arg == "--seeds") {
      o.count = number(next(), "--seeds");
      o.countGiven = true;
    } else if (arg == "--steps") {
      o.run.steps = number(next(), "--steps");
    } else if (arg == "--trace") {
      // Besides printing the run, this turns off the search for a shorter run in main.
      o.run.trace = stdout;
    } else if (arg == "--twice") {
      o.twice = true;
    } else if (arg == "--regressions") {
      o.regressions = true;
    } else if (arg == "--no-shrink") {
      o.shrink = false;
    } else {
      usage(("unknown option " + arg).c_str());
    }
  }
  if (!o.countGiven) o.count = 1;
  if (!o.seedGiven && !o.regressions) o.first = 1;
  return o;
}

// Prints the failure and the command that repeats it. The outcome must hold a violation, as it is
// dereferenced unchecked. A `--steps` other than the default is repeated in the command, because a
// different cut gives a different run.
void report(std::uint64_t seed, const RunOutcome& outcome, const Options& o) {
  const auto& v = *outcome.violation;
  std::fprintf(
      stderr,
      "host_simulation: seed %" PRIu64 " failed at step %" PRIu64
      " (%s s): rule \"%s\": %s\n"
      "  swarm: %s\n"
      "  replay: build/tests/simulation/host_simulation --seed %" PRIu64
      "%s --trace\n"
      "  last lines of the trace:\n%s",
      seed, v.step, tvx::simulation::Trace::time(v.time).c_str(), v.invariant.c_str(),
      v.detail.c_str(), outcome.swarm.c_str(), seed,
      o.run.steps != RunOptions{}.steps ? (" --steps " + std::to_string(o.run.steps)).c_str() : "",
      outcome.lastLines.c_str());
}

// The shortest first phase with which `seed` still breaks a rule: a binary search over --steps
// (the runs are the same up to the cut, so a cut after the failing step fails the same way).
void shrink(std::uint64_t seed, const RunOutcome& failed, const Options& o) {
  RunOptions options = o.run;
  options.trace = nullptr;
  std::uint64_t low = 0;
  // The search keeps `high` at a cut that is known or taken to fail and `low` just above the
  // longest cut seen to pass. With 100 steps, a failure at 50 sets high to 50, and a pass at 25
  // then sets low to 26.
  std::uint64_t high = std::min<std::uint64_t>(failed.firstPhaseSteps, o.run.steps);
  RunOutcome shortest = failed;
  std::uint64_t shortestSteps = high;
  while (low < high) {
    // Rounds down, so middle stays below high and each turn narrows the range; the difference form
    // can't overflow.
    std::uint64_t middle = low + (high - low) / 2;
    options.steps = middle;
    RunOutcome outcome = tvx::simulation::runSeed(seed, options);
    // A violation of another rule than the first also counts as failing, so the rule printed below
    // may differ from the one in the report. `shortest` and `shortestSteps` change together, to
    // describe the same run.
    if (outcome.violation) {
      high = middle;
      shortest = outcome;
      shortestSteps = middle;
    } else {
      low = middle + 1;
    }
  }
  // Prints nothing unless the cut is shorter than the failed run's first phase.
  if (shortestSteps >= failed.firstPhaseSteps) return;
  const auto& v = *shortest.violation;
  std::fprintf(stderr,
               "  shortest: --steps %" PRIu64 " (of %" PRIu64
               " in the first phase) fails at step %" PRIu64
               ": rule \"%s\": %s\n"
               "  replay it: build/tests/simulation/host_simulation --seed %" PRIu64
               " --steps %" PRIu64 " --trace\n",
               shortestSteps, failed.firstPhaseSteps, v.step, v.invariant.c_str(), v.detail.c_str(),
               seed, shortestSteps);
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  std::vector<std::uint64_t> seeds;
  if (o.regressions) {
    for (const auto& r : tvx::simulation::kRegressionSeeds) {
      // Entries with seed 0 are left out; a table holding nothing else ends in the message below.
      // With --regressions, the values of --seed and --seeds are not used.
      if (r.seed != 0) seeds.push_back(r.seed);
    }
  } else {
    // `--seed 5 --seeds 3` gives 5, 6 and 7.
    for (std::uint64_t s = 0; s < o.count; ++s) seeds.push_back(o.first + s);
  }
  // Reached with `--seeds 0`, for example. It counts as success and returns before the rates are
  // worked out.
  if (seeds.empty()) {
    std::fprintf(stderr, "host_simulation: no seeds to run\n");
    return 0;
  }
  auto began = std::chrono::steady_clock::now();
  std::uint64_t calls = 0;
  std::uint64_t steps = 0;
  tvx::simulation::Oracle::Counts counts;
  for (std::uint64_t seed : seeds) {
    RunOutcome outcome = tvx::simulation::runSeed(seed, o.run);
    if (outcome.violation) {
      report(seed, outcome, o);
      // The replay command in the report carries --trace, so replaying a failure doesn't start the
      // search again.
      if (o.shrink && !o.run.trace) shrink(seed, outcome, o);
      // The first failing seed ends the whole run: later seeds aren't tried and no totals are
      // printed.
      return 1;
    }
    if (o.twice) {
      // The second run writes no trace, so with --trace the steps appear once. The hashes are
      // still compared, so a run's hash must not depend on whether its trace is printed.
      RunOptions quiet = o.run;
      quiet.trace = nullptr;
      RunOutcome again = tvx::simulation::runSeed(seed, quiet);
      // The first run broke no rule if this point is reached, so a violation in the second is a
      // difference in itself.
      if (again.traceHash != outcome.traceHash || again.violation) {
        std::fprintf(stderr,
                     "host_simulation: seed %" PRIu64
                     " gave two different runs (trace hashes %016" PRIx64 " and %016" PRIx64
                     "): something outside the seed decides\n",
                     seed, outcome.traceHash, again.traceHash);
        return 1;
      }
    }
    // Adds up the first run alone. With --twice the seconds cover both runs, and the rates below
    // are lower for it.
    calls += outcome.calls;
    steps += outcome.steps;
    counts.atOnce += outcome.counts.atOnce;
    counts.byCallee += outcome.counts.byCallee;
    counts.byTimeLimit += outcome.counts.byTimeLimit;
    counts.restores += outcome.counts.restores;
    counts.starts += outcome.counts.starts;
    counts.quitOffs += outcome.counts.quitOffs;
    counts.installationWaits += outcome.counts.installationWaits;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::fprintf(stderr,
               "host_simulation: %zu seed(s) held every rule: %" PRIu64 " channel calls, %" PRIu64
               " steps in %.2f s (%.0f seeds/s, %.0f calls/s%s)\n",
               seeds.size(), calls, steps, seconds, seeds.size() / seconds, calls / seconds,
               o.twice ? ", every seed run twice" : "");
  std::fprintf(stderr,
               "  answers: %" PRIu64 " at once, %" PRIu64 " by the callee, %" PRIu64
               " at the time limit; %" PRIu64 " restores, %" PRIu64 " tunnel starts and %" PRIu64
               " offs at quit checked item by item; %" PRIu64 " installations waited for another\n",
               counts.atOnce, counts.byCallee, counts.byTimeLimit, counts.restores, counts.starts,
               counts.quitOffs, counts.installationWaits);
  return 0;
}
