#pragma once

#include <cstdint>
#include <string>

#include "random.h"
#include "trace.h"

namespace tvx::simulation {

// What one seed turns on: the mode, which faults happen and how often (chances in 1000), and the
// shape of the workload. Each fault family is on or off per seed, so that narrow combinations
// (no faults but late replies; only interruptions; everything at once) get whole seeds of their
// own. Chosen from the seed's generator before anything else.
struct Swarm {
  // The mode: the bundle carries the packet-tunnel extension.
  bool packetTunnel = false;
  // How the scheduler picks the next queue: 0 any alike, 1 the main queue first, 2 last.
  int scheduling = 0;

  // The helper's replies (per message that wants one).
  std::uint32_t replyNever = 0;      // the daemon keeps the reply for good
  std::uint32_t replyLate = 0;       // after the caller's time limit
  std::uint32_t replyAtLimit = 0;    // at the limit, a nanosecond either side, or on it
  std::uint32_t replyMisshaped = 0;  // a reply of the wrong shape: the proxy's error handler
  std::uint32_t replySlow = 0;       // within the limit, but not at once
  // The helper's connections and its daemon (per fault tick).
  std::uint32_t interrupt = 0;    // one connection drops; the daemon lives on
  std::uint32_t invalidate = 0;   // one connection becomes unusable for good
  std::uint32_t daemonDies = 0;   // the daemon ends; every connection to it is interrupted
  std::uint32_t launchFails = 0;  // per launch on demand
  std::uint32_t removed = 0;      // per tick: the helper is removed (its daemon ends with it)
  // The daemon's answers.
  std::uint32_t libraryRefused = 0;  // "access" says the core library lacks an entry
  std::uint32_t loaderError = 0;     // per tick: the host's dynamic loader has an error pending
  std::uint32_t installerFails = 0;  // per update request
  std::uint32_t installerHangs = 0;  // per update request: never answers
  // Installation.
  std::uint32_t promptCancelled = 0;
  std::uint32_t promptDenied = 0;
  std::uint32_t emptyReferenceRefused = 0;
  std::uint32_t blessFails = 0;
  Nanos promptLongest = 0;  // how long the administrator may take to answer
  // What the machine starts with: 0 no helper, 1 a helper file without its job description,
  // 2 installed; the installed build: 0 older, 1 the bundle's, 2 newer; and whether it runs.
  int helperAtStart = 0;
  int buildAtStart = 1;
  bool daemonRunningAtStart = false;

  // The network extension.
  std::uint32_t loadFails = 0;
  std::uint32_t saveFails = 0;
  std::uint32_t startFails = 0;
  std::uint32_t providerSilent = 0;      // a provider message never answered
  std::uint32_t removedByOtherApp = 0;   // per tick
  std::uint32_t disabledByOtherVpn = 0;  // per tick
  std::uint32_t statusChurn = 0;         // per tick: the status moves on its own
  Nanos completionLongest = 0;           // the longest a load, save or reply takes
  // 0 none, 1 ours enabled, 2 ours disabled, 3 a configuration of ours with another address
  // before ours.
  int configurationsAtStart = 0;

  // The workload.
  int events = 0;               // channel calls and window events in the first phase
  std::uint32_t malformed = 0;  // a call's arguments of the wrong shape
  std::uint32_t partial = 0;    // a call with keys missing
  std::uint32_t burst = 0;      // the next event at the same moment
  Nanos longestGap = 0;         // between two events
  int faultTicks = 0;           // fault chances spread over the first phase

  static Swarm choose(Random& random);
  std::string describe() const;
};

}  // namespace tvx::simulation
