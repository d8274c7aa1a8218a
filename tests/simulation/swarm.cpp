/*
 * Draws one run's settings from the seed's generator and writes them back as a line of text.
 * choose makes its draws in a fixed order, and several are made only when an earlier one came out
 * a certain way. Adding, dropping or moving a draw therefore changes the values drawn after it
 * from the same generator, so an old seed no longer gives the same run. describe only reads the
 * finished fields.
 */
#include "swarm.h"

namespace tvx::simulation {

namespace {

// A rate for a fault family: off half the time, otherwise rare, sometimes or often.
std::uint32_t rate(Random& random, bool on) {
  // A family that is off returns before the chance is drawn and so uses up no random number. One
  // that is on is still 0 half the time, and otherwise takes each of the four rates equally often,
  // one time in eight.
  if (!on || random.chance(500)) return 0;
  static const std::uint32_t kRates[] = {10, 60, 200, 500};
  return kRates[random.below(4)];
}

}  // namespace

Swarm Swarm::choose(Random& random) {
  Swarm s;
  s.packetTunnel = random.chance(500);
  std::uint64_t policy = random.below(10);
  // Of the ten values, 0 to 5 give policy 0, 6 and 7 give 1, and 8 and 9 give 2: 60, 20 and 20
  // percent.
  s.scheduling = policy < 6 ? 0 : policy < 8 ? 1 : 2;
  // A few shapes get seeds of their own; the rest are free mixtures.
  enum { mixture, quiet, lateOnly, interruptionsOnly, everything };
  // Each special shape gets one seed in twenty; picks 4 to 19 leave the mixture.
  int shape = mixture;
  std::uint64_t pick = random.below(20);
  if (pick == 0) shape = quiet;
  if (pick == 1) shape = lateOnly;
  if (pick == 2) shape = interruptionsOnly;
  if (pick == 3) shape = everything;
  bool on = shape == mixture || shape == everything;
  // Under everything the argument is ignored and the rate lies between 20 and 199, so no family
  // drawn through r is off.
  auto r = [&](bool family) -> std::uint32_t {
    if (shape == everything) return static_cast<std::uint32_t>(20 + random.below(180));
    return rate(random, family);
  };

  s.replyNever = r(on);
  s.replyLate = r(on || shape == lateOnly);
  s.replyAtLimit = r(on || shape == lateOnly);
  s.replyMisshaped = r(on);
  // Slow replies still come within the limit, so even a quiet seed may have them.
  s.replySlow = r(true);
  s.interrupt = r(on || shape == interruptionsOnly);
  s.invalidate = r(on);
  s.daemonDies = r(on || shape == interruptionsOnly);
  s.launchFails = r(on);
  s.removed = r(on);
  s.libraryRefused = r(on);
  s.loaderError = r(on);
  s.installerFails = r(on);
  s.installerHangs = r(on);
  s.promptCancelled = r(on);
  s.promptDenied = r(on);
  // Integer division turns the rates 10, 60, 200 and 500 into 2, 15, 50 and 125.
  s.emptyReferenceRefused = r(on) / 4;
  s.blessFails = r(on);
  static const Nanos kPrompts[] = {0, 50 * kMillisecond, 2 * kSecond, 12 * kSecond};
  s.promptLongest = kPrompts[random.below(4)];
  s.helperAtStart = static_cast<int>(random.below(3));
  s.buildAtStart = static_cast<int>(random.below(3));
  // Only an installed helper can be running, and the chance is drawn only in that case.
  s.daemonRunningAtStart = s.helperAtStart == 2 && random.chance(500);

  s.loadFails = r(on);
  s.saveFails = r(on);
  s.startFails = r(on);
  s.providerSilent = r(on);
  s.removedByOtherApp = r(on);
  s.disabledByOtherVpn = r(on);
  s.statusChurn = r(on || shape == interruptionsOnly);
  static const Nanos kCompletions[] = {0, 20 * kMillisecond, kSecond, 7 * kSecond};
  s.completionLongest = kCompletions[random.below(4)];
  s.configurationsAtStart = static_cast<int>(random.below(4));

  s.events = static_cast<int>(random.between(4, 150));
  s.malformed = r(true) / 2;
  s.partial = r(true) / 2;
  s.burst = r(true);
  static const Nanos kGaps[] = {0, 10 * kMillisecond, kSecond, 6 * kSecond};
  s.longestGap = kGaps[random.below(4)];
  // The per-tick rates are all 0 in these two shapes, so ticks would do nothing.
  s.faultTicks = shape == quiet || shape == lateOnly ? 0 : static_cast<int>(random.between(0, 60));
  return s;
}

std::string Swarm::describe() const {
  std::string d = packetTunnel ? "packet-tunnel mode" : "helper mode";
  static const char* const kScheduling[] = {"", " main-first", " main-last"};
  // Indexes the table directly, so scheduling must stay within 0 to 2.
  d += kScheduling[scheduling];
  auto add = [&d](const char* name, std::uint32_t perMille) {
    if (perMille == 0) return;
    d += ' ';
    d += name;
    d += '=';
    d += std::to_string(perMille);
  };
  add("replyNever", replyNever);
  add("replyLate", replyLate);
  add("replyAtLimit", replyAtLimit);
  add("replyMisshaped", replyMisshaped);
  add("replySlow", replySlow);
  add("interrupt", interrupt);
  add("invalidate", invalidate);
  add("daemonDies", daemonDies);
  add("launchFails", launchFails);
  add("removed", removed);
  add("libraryRefused", libraryRefused);
  add("loaderError", loaderError);
  add("installerFails", installerFails);
  add("installerHangs", installerHangs);
  add("promptCancelled", promptCancelled);
  add("promptDenied", promptDenied);
  add("emptyReferenceRefused", emptyReferenceRefused);
  add("blessFails", blessFails);
  add("loadFails", loadFails);
  add("saveFails", saveFails);
  add("startFails", startFails);
  add("providerSilent", providerSilent);
  add("removedByOtherApp", removedByOtherApp);
  add("disabledByOtherVpn", disabledByOtherVpn);
  add("statusChurn", statusChurn);
  d += " helperAtStart=" + std::to_string(helperAtStart) +
       " buildAtStart=" + std::to_string(buildAtStart) + (daemonRunningAtStart ? " running" : "") +
       " configurationsAtStart=" + std::to_string(configurationsAtStart) +
       " events=" + std::to_string(events) + " faultTicks=" + std::to_string(faultTicks);
  return d;
}

}  // namespace tvx::simulation
