/*
 * Plays the user and the window server against the simulated world and tells the oracle what was
 * done and what to expect. Calls, window events and fault ticks are queued as scheduler tasks, and
 * nothing happens until the scheduler is stepped, either by firstPhase itself or through runFor.
 * The phases are meant to run in the order firstPhase, quietPhase, quitAndDrain. Once the oracle
 * holds a violation, the phases cut their work short, but quitAndDrain still tears the world down.
 * Event contents are drawn when an event is queued, while fault ticks draw when they run, so the
 * order of tasks also affects later random values.
 */
#include "workload.h"

namespace tvx::simulation {

namespace {

ValueMap textMap(const std::vector<std::pair<std::string, std::string>>& entries) {
  ValueMap map;
  for (const auto& [key, value] : entries) map.set(Value(key), Value(value));
  return map;
}

}  // namespace

// Appends ten random hex digits to the prefix. The oracle learns the value before it is returned,
// and so before any call can carry it.
std::string Workload::secret(const char* prefix) {
  static const char kHex[] = "0123456789abcdef";
  std::string value = prefix;
  for (int i = 0; i < 10; ++i) value += kHex[random_.below(16)];
  oracle_.secretGiven(value);
  return value;
}

std::string Workload::valueFor(const std::string& key) {
  static const char* const kApps[] = {"tarvenix", "tarvenix-beta"};
  static const char* const kNames[] = {"mac-01", "Work laptop"};
  static const char* const kModels[] = {"MacBookPro18,1", "Mac14,2"};
  static const char* const kOs[] = {"14.5", "15.1"};
  static const char* const kTls[] = {"0", "1", "2"};
  static const char* const kDns[] = {"doh", "dot", ""};
  static const char* const kProxy[] = {"", "1", "false", "0"};
  static const char* const kIps[] = {"203.0.113.10", "198.51.100.7"};
  static const char* const kPorts[] = {"443", "8443"};
  // Two of these hold a quote or a backslash, which need escaping wherever a value is put into
  // quoted text.
  static const char* const kHives[] = {"eu-west", "us-east", "ap \"south\"", "back\\slash"};
  static const char* const kProtocols[] = {"tls", "https"};
  static const char* const kSpeeds[] = {"6400", "0", "1200"};
  static const char* const kSwitch[] = {"on", "off"};
  static const char* const kVersions[] = {"1.0.0", "1.2.3"};
  static const char* const kRules[] = {".*", "^10\\.", "example.com"};
  static const char* const kProperties[] = {"deviceApp", "deviceName", "unknown", ""};
  static const char* const kMessages[] = {"hello", "", "two words"};
  static const char* const kInstallers[] = {"/Users/me/Downloads/Tarvenix-1.1.pkg", ""};
  if (key == "app") return pick(kApps);
  if (key == "device_name") return pick(kNames);
  if (key == "device_brand") return "Apple";
  if (key == "device_model") return pick(kModels);
  if (key == "device_os_version") return pick(kOs);
  if (key == "tlsMode") return pick(kTls);
  if (key == "dnsMode") return pick(kDns);
  if (key == "useProxy") return pick(kProxy);
  if (key == "ip") return pick(kIps);
  if (key == "port") return pick(kPorts);
  if (key == "hive") return pick(kHives);
  if (key == "dnsProtocol") return pick(kProtocols);
  if (key == "uploadSpeedLimit" || key == "downloadSpeedLimit") return pick(kSpeeds);
  if (key == "ipv6Enable" || key == "state") return pick(kSwitch);
  if (key == "uid") {
    // The first use always makes a uid. Later uses keep it seven times in ten, so calls mostly
    // repeat the same account but sometimes switch. The token below follows the same rule with its
    // own draws, so either can change without the other.
    if (uid_.empty() || random_.chance(300)) uid_ = secret("uid-");
    return uid_;
  }
  if (key == "token") {
    if (token_.empty() || random_.chance(300)) token_ = secret("tok-");
    return token_;
  }
  if (key == "device") return "laptop";
  if (key == "version") return pick(kVersions);
  if (key == "rules") return pick(kRules);
  if (key == "key") return pick(kProperties);
  if (key == "message") return pick(kMessages);
  if (key == "installerPath") return pick(kInstallers);
  return "x";
}

std::optional<Value> Workload::arguments(const std::vector<std::string>& keys) {
  const Swarm& swarm = world_.swarm;
  // Every case of the switch returns, so a malformed call never also goes through the dropping of
  // keys further down.
  if (random_.chance(swarm.malformed)) {
    switch (random_.below(6)) {
      case 0:
        return std::nullopt;
      case 1:
        return Value(ValueList{Value("ip"), Value("203.0.113.10")});
      case 2:
        return Value("ip=203.0.113.10");
      case 3: {
        ValueMap map;
        for (const auto& key : keys) map.set(Value(key), Value(valueFor(key)));
        // Sets the last key again, now to an integer instead of text: for set_rules, "rules" gets
        // 443. A method without keys gets a "port" it does not take.
        map.set(Value(keys.empty() ? std::string("port") : keys.back()),
                Value(static_cast<std::int32_t>(443)));
        return Value(std::move(map));
      }
      case 4: {
        ValueMap map;
        for (const auto& key : keys) map.set(Value(key), Value(valueFor(key)));
        // An integer key among text keys, with the expected entries still present.
        map.set(Value(static_cast<std::int32_t>(1)), Value("one"));
        return Value(std::move(map));
      }
      default: {
        // A null value: absent on the VPN channel, unusable on the update channel.
        ValueMap map;
        for (const auto& key : keys) map.set(Value(key), Value(valueFor(key)));
        map.set(Value(keys.empty() ? std::string("extra") : keys.front()), Value());
        return Value(std::move(map));
      }
    }
  }
  ValueMap map;
  bool partial = random_.chance(swarm.partial);
  for (const auto& key : keys) {
    // Being partial only gives each key a 30 percent chance of being left out, so such a call may
    // still be complete or may be empty. A skipped key never reaches valueFor, and so cannot renew
    // the uid or token.
    if (partial && random_.chance(300)) continue;
    map.set(Value(key), Value(valueFor(key)));
  }
  return Value(std::move(map));
}

// Picks a method by weight: the draw walks down the table, losing each weight it passes. The
// weights add up to 90; a draw of 17 becomes 14 after print, 2 after access, and is then below the
// 7 of init. "Access" and "set_rule" differ from real entries by a single letter, and like "start"
// they come up once in 90 calls each.
MethodCall Workload::vpnCall() {
  struct Choice {
    const char* method;
    int weight;
    std::vector<std::string> keys;
  };
  static const std::vector<Choice> kChoices = {
      {"print", 3, {"message"}},
      {"access", 12, {}},
      {"init", 7, {"app", "device_name", "device_brand", "device_model", "device_os_version"}},
      {"get_tunnel_version", 3, {}},
      {"get_status", 7, {}},
      {"on", 14, {"tlsMode", "dnsMode", "useProxy"}},
      {"off", 11, {}},
      {"tunnel_property", 3, {"key"}},
      {"set_hive",
       8,
       {"ip", "port", "hive", "dnsProtocol", "uploadSpeedLimit", "downloadSpeedLimit",
        "ipv6Enable"}},
      {"set_token", 8, {"app", "uid", "token", "device", "version"}},
      {"set_force_routing", 6, {"state"}},
      {"set_rules", 5, {"rules"}},
      {"Access", 1, {}},
      {"set_rule", 1, {"rules"}},
      {"start", 1, {}},
  };
  int total = 0;
  for (const Choice& c : kChoices) total += c.weight;
  int pickAt = static_cast<int>(random_.below(static_cast<std::uint64_t>(total)));
  for (const Choice& c : kChoices) {
    if (pickAt < c.weight) return MethodCall{c.method, arguments(c.keys)};
    pickAt -= c.weight;
  }
  // Not reached while the draw is below the total; it gives the function a value on every path.
  return MethodCall{"access", std::nullopt};
}

MethodCall Workload::updateCall() {
  // Eight percent of update calls use the name in lower case, which differs from the usual one
  // only by its capitals.
  if (random_.chance(80)) return MethodCall{"inappupdate", arguments({"installerPath"})};
  return MethodCall{"inAppUpdate", arguments({"installerPath"})};
}

std::uint32_t Workload::callAt(Nanos at, const std::string& channel, MethodCall call,
                               bool firstPhase) {
  // Ids start at 1, because tasks that are not calls use 0 in their context. The id is taken when
  // the call is queued, so a call dropped later leaves a gap in the ids that the oracle hears of.
  std::uint32_t id = ++calls_;
  std::string what =
      "call " + std::string(channel == World::kVpnChannel ? "vpn/" : "update/") + call.method;
  world_.scheduler.at(at, world_.mainQueue, Context{id, Cause::workload, 0}, what,
                      [this, id, channel, call = std::move(call), firstPhase] {
                        // A first-phase call that comes due after the phase has closed vanishes
                        // before the oracle hears of it, so no answer is expected.
                        if (firstPhase && !firstPhaseOpen_) return;
                        // The oracle must know the call before it is delivered, so that an answer
                        // given during delivery already belongs to a known id.
                        oracle_.callMade(id, channel, call);
                        world_.messenger.deliver(id, channel, call);
                        oracle_.callDispatched(id);
                      });
  return id;
}

// Out of 100 events, about 72 are VPN calls, 10 are update calls and 18 are window events, the
// last split evenly between reopen, close and link. All random choices are made here; the queued
// task only carries them out.
void Workload::eventAt(Nanos at) {
  std::uint64_t kind = random_.below(100);
  if (kind < 72) {
    callAt(at, World::kVpnChannel, vpnCall(), true);
    return;
  }
  if (kind < 82) {
    callAt(at, World::kUpdateChannel, updateCall(), true);
    return;
  }
  // The window server's events, on the main thread too.
  int event = static_cast<int>(random_.below(3));
  std::optional<std::string> link;
  if (event == 2) {
    static const char* const kLinks[] = {"https://tarvenix.example/open?code=7", "not a link"};
    // A quarter of the link events carry no link at all.
    if (!random_.chance(250)) link = pick(kLinks);
  }
  static const char* const kNames[] = {"event reopen", "event close-windows", "event open-url"};
  world_.scheduler.at(
      at, world_.mainQueue, Context{0, Cause::workload, 0}, kNames[event], [this, event, link] {
        if (!firstPhaseOpen_) return;
        if (event == 0) {
          auto r = world_.reopen();
          oracle_.reopened(r.hadVisible, r.answer, r.allVisibleAfter, r.activations, r.windows);
        } else if (event == 1) {
          oracle_.windowsClosed(world_.closeWindows());
        } else {
          // The count has to be read in a statement of its own: C++ does not fix the order in
          // which the arguments of the next call are evaluated, so reading it there could already
          // include this link.
          std::size_t before = oracle_.linksHanded();
          oracle_.linkOpened(link, world_.openUrl(link), before);
        }
      });
}

void Workload::faultTick() {
  // Ticks are queued ahead of time and may come due after the phase has closed or faults were
  // switched off; they must then do nothing.
  if (!firstPhaseOpen_ || !world_.faulty) return;
  const Swarm& s = world_.swarm;
  // Each fault has its own draw, so one tick may cause several, in this order, or none.
  if (random_.chance(s.interrupt)) world_.helper.interruptOne();
  if (random_.chance(s.invalidate)) world_.helper.invalidateOne();
  if (random_.chance(s.daemonDies)) world_.helper.end();
  if (random_.chance(s.removed)) world_.helper.remove();
  if (random_.chance(s.loaderError)) {
    world_.loader.pending = "dlsym(core.dylib, TunnelVersion): symbol not found (model)";
  }
  if (random_.chance(s.removedByOtherApp)) world_.network.removeOurs();
  if (random_.chance(s.disabledByOtherVpn)) world_.network.enableAnother();
  if (random_.chance(s.statusChurn)) world_.network.churn();
}

void Workload::runFor(Nanos duration) {
  // Advances virtual time by the duration, or stops early once a rule is broken.
  world_.scheduler.runUntil(world_.scheduler.now() + duration, [this] { return stopped(); });
}

void Workload::firstPhase(std::uint64_t stepLimit) {
  const Swarm& s = world_.swarm;
  Nanos start = world_.scheduler.now();
  Nanos t = start;
  for (int i = 0; i < s.events; ++i) {
    // A burst leaves the time unchanged, so this event shares its moment with the one before. With
    // a longestGap of 0 all events fall at the start.
    if (!random_.chance(s.burst)) t += random_.between(0, s.longestGap);
    eventAt(t);
  }
  // The extra ten seconds let faults also strike while the last calls are still being answered.
  Nanos span = t - start + 10 * kSecond;
  for (int i = 0; i < s.faultTicks; ++i) {
    world_.scheduler.at(start + random_.between(0, span), world_.systemQueue, Context{},
                        "fault tick", [this] { faultTick(); });
  }
  Nanos end = start + span;
  // Goes on past the end until the scheduler is quiet, but for no more than about ten further
  // seconds. If the last event is due 20 s after the start, the end is at 30 s and the loop gives
  // up once the clock passes 40 s, even if work is still waiting.
  while (!stopped() && world_.scheduler.steps() < stepLimit &&
         !(world_.scheduler.now() >= end && world_.scheduler.quiet())) {
    if (!world_.scheduler.step()) break;
    if (world_.scheduler.now() > end + 10 * kSecond) break;
  }
  // From here on, first-phase tasks that have not yet run return without doing anything.
  firstPhaseOpen_ = false;
}

void Workload::quietPhase() {
  if (stopped()) return;
  world_.trace.line(world_.scheduler.now(), "quiet phase: faults off, everything restored");
  // Fault ticks test this flag too.
  world_.faulty = false;
  world_.loader.pending.reset();
  if (world_.helper.installed()) world_.helper.installedBuild = ModelBundle::kHelperBuild;
  // Everything the first phase left waiting runs out (the longest limit is 40 s).
  runFor(60 * kSecond);
  // One call on each channel, whatever answers them: a connection that the first phase left to
  // a helper which has gone meanwhile is found unusable and let go, and an old helper is
  // replaced. The calls after them must all get their real answers.
  callAt(world_.scheduler.now(), World::kVpnChannel, MethodCall{"access", std::nullopt});
  ValueMap installer;
  installer.set(Value("installerPath"), Value("/Users/me/Downloads/T.pkg"));
  callAt(world_.scheduler.now(), World::kUpdateChannel,
         MethodCall{"inAppUpdate", Value(std::move(installer))});
  runFor(45 * kSecond);
  if (stopped()) return;
  // The helper's daemon starts afresh (launchd restarts it): the bridge's connection is
  // interrupted and restores it, switching the tunnel on only when the user's last word was on.
  world_.helper.end();
  runFor(5 * kSecond);
  if (stopped()) return;

  oracle_.livenessBegins();
  auto full = [](std::vector<std::pair<std::string, std::string>> entries) {
    return std::optional<Value>(Value(textMap(entries)));
  };
  // callAt only queues the call; running for a second delivers it and leaves time for its answer
  // before the next one is made.
  auto step = [this](const char* method, std::optional<Value> arguments) {
    callAt(world_.scheduler.now(), World::kVpnChannel, MethodCall{method, std::move(arguments)});
    runFor(kSecond);
  };
  step("access", std::nullopt);
  step("init", full({{"app", "tarvenix"},
                     {"device_name", "mac-01"},
                     {"device_brand", "Apple"},
                     {"device_model", "Mac14,2"},
                     {"device_os_version", "15.1"}}));
  step("set_token", full({{"app", "tarvenix"},
                          {"uid", secret("uid-")},
                          {"token", secret("tok-")},
                          {"device", "laptop"},
                          {"version", "1.0.0"}}));
  step("set_hive", full({{"ip", "203.0.113.10"}, {"port", "443"}, {"hive", "eu-west"}}));
  step("set_force_routing", full({{"state", "on"}}));
  step("set_rules", full({{"rules", ".*"}}));
  auto status = [this](bool connected) {
    // Two seconds let the switch take effect before the status is asked for.
    runFor(2 * kSecond);
    std::uint32_t id =
        callAt(world_.scheduler.now(), World::kVpnChannel, MethodCall{"get_status", std::nullopt});
    // This works after callAt because the call is still only queued. Moved below the next runFor,
    // it would come after the call had been delivered.
    oracle_.expectStatus(id, connected);
    runFor(kSecond);
  };
  step("on", full({{"tlsMode", "1"}}));
  if (world_.swarm.packetTunnel) status(true);
  step("off", std::nullopt);
  if (world_.swarm.packetTunnel) status(false);
  // Switching on again after an off checks that the tunnel can come back, not just start once.
  step("on", full({{"tlsMode", "1"}}));
  if (world_.swarm.packetTunnel) status(true);
  callAt(world_.scheduler.now(), World::kUpdateChannel,
         MethodCall{"inAppUpdate", full({{"installerPath", "/Users/me/Downloads/T.pkg"}})});
  runFor(10 * kSecond);
  // Must come after the ten seconds above, which give the last update call time to finish, and
  // before the liveness window closes.
  oracle_.checkSettled();
  oracle_.livenessEnds();
  if (stopped()) return;

  // Now and then the helper is removed before the user quits (by an uninstaller, say); one more
  // call finds its connection unusable. Quitting must then install nothing.
  if (!world_.swarm.packetTunnel && random_.chance(250)) {
    world_.helper.remove();
    callAt(world_.scheduler.now(), World::kVpnChannel, MethodCall{"access", std::nullopt});
    runFor(6 * kSecond);
  }
}

void Workload::quitAndDrain() {
  if (!stopped()) {
    // Quitting is posted to the main queue like any other event, so it takes its turn among the
    // tasks there. The oracle is told before and after, so it can tell what happens during the
    // quit.
    world_.scheduler.post(world_.mainQueue, Context{0, Cause::workload, 0}, "event quit", [this] {
      oracle_.quitBegins();
      world_.quit();
      oracle_.quitEnds();
    });
    // Whatever was still waiting runs out; nothing may be left.
    runFor(30 * 60 * kSecond);
  }
  // These checks also run after a violation. The drained check needs the world still standing,
  // while the released check only makes sense once teardown has let go of everything, so the three
  // calls must keep this order.
  oracle_.checkDrained();
  world_.teardown();
  oracle_.checkReleased();
}

}  // namespace tvx::simulation
