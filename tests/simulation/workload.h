#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "channel/method_call.h"
#include "oracle.h"
#include "world.h"

namespace tvx::simulation {

// What the UI layer and the window server do in a run. The first phase: the seed's events
// (calls of both channels with good and bad arguments, several in flight at once, the window
// server's reopen, close and link events) at random moments, with the seed's faults among them.
// The quiet phase: faults off and everything restored, then a fixed round of calls, each of
// which must reach the helper or the provider and get its real answer. Then quit, and the
// queues drain.
class Workload {
 public:
  Workload(World& world, Oracle& oracle) : world_(world), oracle_(oracle), random_(world.random) {}

  // Runs the first phase: until every event has happened, or `stepLimit` steps have run (the
  // events not yet due are dropped), or a rule is broken.
  void firstPhase(std::uint64_t stepLimit);
  void quietPhase();
  void quitAndDrain();

 private:
  // Makes call `channel`/`call` at `at` (a task of the main queue, where the engine delivers
  // calls). Returns its id.
  std::uint32_t callAt(Nanos at, const std::string& channel, MethodCall call,
                       bool firstPhase = false);
  void eventAt(Nanos at);
  void faultTick();
  bool stopped() const { return oracle_.violation().has_value(); }
  void runFor(Nanos duration);

  MethodCall vpnCall();
  MethodCall updateCall();
  // A map of `keys` with values from the vocabulary, some keys left out or the shape spoiled as
  // the seed says.
  std::optional<Value> arguments(const std::vector<std::string>& keys);
  std::string valueFor(const std::string& key);
  std::string secret(const char* prefix);
  template <typename T, std::size_t N>
  const T& pick(const T (&choices)[N]) {
    return choices[random_.below(N)];
  }

  World& world_;
  Oracle& oracle_;
  Random& random_;
  std::uint32_t calls_ = 0;
  bool firstPhaseOpen_ = true;
  std::string uid_;  // the account's current secrets, reused now and then
  std::string token_;
};

}  // namespace tvx::simulation
