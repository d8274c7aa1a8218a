/*
 * Plays one simulated run and gathers its result. Both entry points build a generator, from a seed
 * or from a byte buffer, and pass it to one common function, which draws the configuration,
 * launches a world and drives the workload through its phases. What the oracle and the trace
 * gathered is then copied into the outcome.
 */
#include "run.h"

#include "workload.h"
#include "world.h"

namespace tvx::simulation {

namespace {

RunOutcome run(Random& random, const std::string& name, const RunOptions& options) {
  RunOutcome outcome;
  Trace trace(options.trace);
  Swarm swarm = Swarm::choose(random);
  outcome.swarm = swarm.describe();
  trace.line(0, name + ": " + outcome.swarm);
  // Declared outside the block, so the oracle outlives the world whose scheduler calls it after
  // each task.
  Oracle oracle(swarm.packetTunnel);
  {
    World world(random, trace, swarm, oracle);
    oracle.attach(world);
    world.scheduler.setAfterTask([&oracle](std::uint64_t task) { oracle.afterTask(task); });
    world.launch();
    oracle.checkLaunched(world.pluginsRegistered, world.messenger.hasHandler(World::kVpnChannel),
                         world.messenger.hasHandler(World::kUpdateChannel));
    Workload workload(world, oracle);
    workload.firstPhase(options.steps);
    // Read before the quiet phase adds to the same counter.
    outcome.firstPhaseSteps = world.scheduler.steps();
    workload.quietPhase();
    workload.quitAndDrain();
    outcome.steps = world.scheduler.steps();
  }
  outcome.violation = oracle.violation();
  outcome.traceHash = trace.hash();
  outcome.calls = oracle.callsMade();
  outcome.counts = oracle.counts();
  if (outcome.violation) {
    for (const std::string& line : trace.last()) outcome.lastLines += "    " + line + "\n";
  }
  return outcome;
}

}  // namespace

RunOutcome runSeed(std::uint64_t seed, const RunOptions& options) {
  Random random = Random::seeded(seed);
  return run(random, "seed " + std::to_string(seed), options);
}

RunOutcome runBytes(const std::uint8_t* data, std::size_t size, const RunOptions& options) {
  Random random = Random::fromBytes(data, size);
  return run(random, "input of " + std::to_string(size) + " bytes", options);
}

}  // namespace tvx::simulation
