/*
 * Judges a simulated run of the host by predicting, from what crosses the ports, what the host
 * must do next, and recording the first departure as a violation. callMade turns a call's
 * arguments into an expectation before the host sees them; callDispatched checks it when the
 * dispatch task ends, and answered checks answers that come later. Two views of the settings are
 * shared by these steps: fields_ holds what the last calls gave and drives the restore expected
 * after a helper starts afresh, while manager_ holds what the tunnel manager accepted and drives
 * the start options. Messages sent outside a call's dispatch and outside quitting are gathered per
 * task and judged together by closeBatch. quitBegins must come before quitEnds, and the closing
 * checks run last, since they set ended_.
 */
#include "oracle.h"

#include <algorithm>

#include "world.h"

namespace tvx::simulation {

namespace {

using Map = std::map<std::string, std::optional<std::string>>;

// The VPN channel's methods in the order they are compared, the keys each copies into the
// bridge's settings, and the settings without which a setting call sends nothing.
struct VpnRow {
  const char* method;
  std::vector<std::pair<const char*, Oracle::Field>> keys;
  // Only the four setting methods consult this list. Settings in keys but not here are optional:
  // set_hive may come without dnsProtocol and still be sent.
  std::vector<Oracle::Field> required;
};

// Built once, on first use, and shared by all lookups. The key texts are the argument names, which
// need not equal the field: the "app" of init goes to deviceApp while the "app" of set_token goes
// to app.
const std::vector<VpnRow>& vpnRows() {
  using O = Oracle;
  static const std::vector<VpnRow> rows = {
      {"print", {}, {}},
      {"access", {}, {}},
      {"init",
       {{"app", O::deviceApp},
        {"device_name", O::deviceName},
        {"device_brand", O::deviceBrand},
        {"device_model", O::deviceModel},
        {"device_os_version", O::deviceOsVersion}},
       {}},
      {"get_tunnel_version", {}, {}},
      {"get_status", {}, {}},
      {"on", {{"tlsMode", O::tlsMode}, {"dnsMode", O::dnsMode}}, {}},
      {"off", {}, {}},
      {"tunnel_property", {{"key", O::property}}, {}},
      {"set_hive",
       {{"ip", O::ip},
        {"port", O::port},
        {"hive", O::hive},
        {"dnsProtocol", O::dnsProtocol},
        {"uploadSpeedLimit", O::uploadSpeedLimit},
        {"downloadSpeedLimit", O::downloadSpeedLimit},
        {"ipv6Enable", O::ipv6Enable}},
       {O::ip, O::port, O::hive}},
      {"set_token",
       {{"app", O::app},
        {"uid", O::uid},
        {"token", O::token},
        {"device", O::device},
        {"version", O::version}},
       {O::app, O::uid, O::token, O::device, O::version}},
      {"set_force_routing", {{"state", O::state}}, {O::state}},
      {"set_rules", {{"rules", O::rules}}, {O::rules}},
  };
  return rows;
}

// A call's arguments read as a map from text keys to texts (or, where allowed, nulls); any
// other shape is no map, and one unfitting entry discards the whole map.
std::optional<Map> textMap(const std::optional<Value>& arguments, bool nullsAllowed) {
  // Nothing at all and a value of another type both give no map, which lookup treats like a map
  // without the key. Callers therefore need no separate case for a call without arguments.
  if (!arguments) return std::nullopt;
  const ValueMap* map = arguments->getIf<ValueMap>();
  if (map == nullptr) return std::nullopt;
  Map out;
  for (const auto& [key, value] : map->entries()) {
    const std::string* k = key.getIf<std::string>();
    if (k == nullptr) return std::nullopt;
    if (const std::string* v = value.getIf<std::string>()) {
      out[*k] = *v;
    } else if (value.isNull() && nullsAllowed) {
      // A null keeps its key but reads back through lookup just like a missing key. What
      // nullsAllowed really decides is whether the other entries survive: with it false, one null
      // discards them all.
      out[*k] = std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Three cases merge into one empty result: no map, no such key, and a key whose value is null.
std::optional<std::string> lookup(const std::optional<Map>& map, const std::string& key) {
  if (!map) return std::nullopt;
  auto it = map->find(key);
  return it == map->end() ? std::nullopt : it->second;
}

// Success without a value, which is a different reply from a success that carries a null or an
// empty text.
MethodReply absent() {
  return SuccessReply{};
}

// JSON string contents: the quotation mark, the reverse solidus and control characters escaped.
std::string jsonEscaped(const std::string& text) {
  std::string out;
  // The character is taken as unsigned so that the bytes of multi-byte UTF-8 text, 0x80 and above,
  // are not negative and so not mistaken for control characters; they pass through unchanged.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The command message of a setting change: "cmd" first with a space after its colon, then each
// member with none, every value a JSON string, an absent one written (null).
std::string command(
    const char* name,
    const std::vector<std::pair<const char*, std::optional<std::string>>>& members) {
  // For set_force_routing with state "on" the result is {"cmd": "setforce", "state":"on"}. Spacing
  // and member order matter because providerMessage looks the whole text up in a set of expected
  // texts.
  std::string out = std::string("{\"cmd\": \"") + name + "\"";
  for (const auto& [key, value] : members) {
    out += ", \"";
    out += key;
    out += "\":\"";
    // The placeholder stands inside the quotation marks, so an absent value gives the JSON string
    // "(null)" and not a JSON null.
    out += value ? jsonEscaped(*value) : std::string("(null)");
    out += "\"";
  }
  out += "}";
  return out;
}

// Text for traces and violation details only; comparisons use the replies themselves, so two
// different replies may show alike, as all values that are neither text nor boolean do.
std::string show(const MethodReply& reply) {
  if (const auto* s = std::get_if<SuccessReply>(&reply)) {
    if (!s->value) return "success";
    if (const std::string* t = s->value->getIf<std::string>()) return "success \"" + *t + "\"";
    if (const bool* b = s->value->getIf<bool>()) return *b ? "success true" : "success false";
    return "success (a value)";
  }
  if (const auto* e = std::get_if<ChannelError>(&reply)) {
    std::string out = "error " + e->code;
    if (e->message) out += " \"" + *e->message + "\"";
    if (e->details) {
      const std::string* t = e->details->getIf<std::string>();
      out += t != nullptr ? " details \"" + *t + "\"" : std::string(" details (a value)");
    }
    return out;
  }
  return "not implemented";
}

// A value of a type not handled here shows as a question mark, so a mismatch in such a value is
// reported but cannot be read off the two printed lists.
std::string showValues(const ValueList& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ", ";
    const Value& v = values[i];
    if (const std::string* t = v.getIf<std::string>()) {
      out += "\"" + *t + "\"";
    } else if (const bool* b = v.getIf<bool>()) {
      out += *b ? "true" : "false";
    } else if (const std::int32_t* n = v.getIf<std::int32_t>()) {
      out += std::to_string(*n);
    } else if (v.isNull()) {
      out += "null";
    } else {
      out += "?";
    }
  }
  return out + "]";
}

// These must equal, character for character, the selector of the message the helper receives,
// since helperSent and closeBatch compare them as texts.
constexpr const char* kSetHive =
    "setHive:ip:port:hive:dnsProtocol:uploadSpeedLimit:downloadSpeedLimit:ipv6Enable:completion:";
constexpr const char* kSetToken = "setToken:app:uid:token:device:version:completion:";
constexpr const char* kSetForce = "setForce:state:completion:";
constexpr const char* kSetRule = "setRule:rules:completion:";
constexpr const char* kTunnelInit =
    "tunnelInit:deviceApp:deviceName:deviceBrand:deviceModel:deviceOsVersion:completion:";
constexpr const char* kIosOn = "iosOn:tlsMode:dnsMode:useProxy:completion:";
constexpr const char* kIosOff = "iosOff:completion:";
constexpr const char* kAccess = "access:completion:";
constexpr const char* kVersion = "getVersionWithCompletion:";
constexpr const char* kExit = "exitHelper";
constexpr const char* kUpdate = "inAppUpdateWithPath:processID:reply:";

constexpr const char* kInstallationPrefix = "Helper installation error. ";

}  // namespace

// ---- Bookkeeping ----

void Oracle::fail(const std::string& invariant, const std::string& detail) {
  // The first violation is kept and later ones leave no trace line, because they are often
  // consequences of the first. Nothing is thrown and the run is not stopped here, so a check that
  // must not go on after failing has to return by itself.
  if (violation_) return;
  Violation v;
  v.step = world_->scheduler.steps();
  v.time = world_->scheduler.now();
  v.invariant = invariant;
  v.detail = detail;
  violation_ = v;
  world_->trace.line(v.time, "VIOLATION " + invariant + ": " + detail);
}

// Gives null for an id no call was made under, which is the normal case for a message or task that
// belongs to no call. Callers must test for it.
Oracle::Call* Oracle::find(std::uint32_t id) {
  auto it = calls_.find(id);
  return it == calls_.end() ? nullptr : &it->second;
}

std::string Oracle::describe(const Call& call) const {
  return std::string(call.update ? "inAppUpdate/" : "vpn/") + call.method + " (call " +
         std::to_string(call.id) + ")";
}

// The path that comes first in the arguments of the helper operations, except the version request,
// the exit and the update.
std::string Oracle::dylib() const {
  return std::string(ModelBundle::kFrameworks) + "/core.dylib";
}

void Oracle::secretGiven(const std::string& value) {
  // A shorter value, such as a uid of "7", would turn up by chance in ordinary lines and make
  // holdsSecret report lines that disclose nothing.
  if (value.size() >= 4) secrets_.insert(value);
}

bool Oracle::holdsSecret(const std::string& line) const {
  for (const std::string& secret : secrets_) {
    if (line.find(secret) != std::string::npos) return true;
  }
  return false;
}

void Oracle::checkLaunched(const std::vector<std::string>& plugins, bool vpnChannel,
                           bool updateChannel) {
  static const std::vector<std::string> kPlugins = {
      "DeepLinkPlugin",       "NetworkReachabilityPlugin", "DeviceDetailsPlugin",
      "CloudAnalyticsPlugin", "CloudCorePlugin",           "CloudMessagingPlugin",
      "LocalNoticePlugin",    "SecretStorePlugin",         "PackageDetailsPlugin",
      "StandardPathsPlugin",  "DisplayDetailsPlugin",      "CrashReportPlugin",
      "ShareSheetPlugin",     "PreferenceStorePlugin",     "SqlDatabasePlugin",
      "StatusTrayPlugin",     "LinkOpenerPlugin",          "WindowControlPlugin",
      "WebPanePlugin"};
  // Compares names, count and order in one step. The channels are looked at only when the plugins
  // match, so a run reports one launch problem at a time.
  if (plugins != kPlugins) {
    fail("the window registers the nineteen plugins in order",
         std::to_string(plugins.size()) + " registered");
  } else if (!vpnChannel || !updateChannel) {
    fail("the window opens both channels", "a channel has no handler");
  }
}

// ---- Calls ----

void Oracle::callMade(std::uint32_t id, const std::string& channel, const MethodCall& m) {
  Call call;
  call.id = id;
  call.update = channel == World::kUpdateChannel;
  call.method = m.method;
  call.madeAt = world_->scheduler.now();
  // Later checks compare this task with the current one to tell an answer or message made inside
  // the call's own dispatch from one made afterwards.
  call.dispatchTask = world_->scheduler.currentTask();
  // Fixed when the call is made: a call made before the quiet phase keeps the looser rules even if
  // it is answered during that phase.
  call.liveness = liveness_;
  // The expectation is worked out from the arguments and the state before the host acts. Doing
  // this after the dispatch would mix in the effects of the call being judged.
  if (call.update) {
    expectUpdate(call, m.arguments);
  } else {
    expectVpn(call, m.arguments);
  }
  calls_[id] = std::move(call);
}

void Oracle::waitsForHelper(Call& call, std::string primary, std::vector<Value> arguments,
                            MethodReply timeLimitAnswer, Nanos limit) {
  // A limit of 0 stands for the usual five seconds; the update passes its own forty.
  call.limit = limit == 0 ? 5 * kSecond : limit;
  call.timeLimitAnswer = std::move(timeLimitAnswer);
  // The code differs by channel in letter case, and callDispatched needs it to check the error for
  // a helper that could not be installed. Calls that go to the tunnel manager leave it empty.
  call.connectErrorCode = call.update ? "XPC_CONNECTION_ERROR" : "xpc_connection_error";
  call.primary = std::move(primary);
  call.primaryArguments = std::move(arguments);
}

void Oracle::expectVpn(Call& call, const std::optional<Value>& arguments) {
  const VpnRow* row = nullptr;
  for (const VpnRow& r : vpnRows()) {
    if (call.method == r.method) {
      row = &r;
      break;
    }
  }
  // An empty reply here does not mean no answer: the call must still be answered in its dispatch,
  // but callDispatched then accepts a boolean of either value.
  auto atOnce = [&call](std::optional<MethodReply> reply) {
    call.atOnce = true;
    call.exact = std::move(reply);
  };
  // An unknown method returns before any setting is touched, so it cannot change what a later
  // restore or start is expected to carry.
  if (row == nullptr) {
    atOnce(MethodReply{NotImplementedReply{}});
    return;
  }
  std::optional<Map> map = textMap(arguments, true);
  // A key the call leaves out clears its field instead of keeping the earlier value. This happens
  // before the check for required settings, so a set_token without its token, though refused, also
  // takes setToken out of the next expected restore.
  for (const auto& [key, field] : row->keys) fields_[field] = lookup(map, key);
  if (call.method == std::string("on")) {
    auto flag = lookup(map, "useProxy");
    // Any text that is not empty counts as true, "0" and "false" included; only an empty or absent
    // one gives false.
    useProxy_ = flag && !flag->empty();
  }
  const std::string& m = call.method;
  const bool helper = !packetTunnel_;
  // For calls that end in the tunnel manager. They get a limit but no primary message, and that
  // empty primary is how answered and callDispatched recognise them.
  auto waits = [&call](MethodReply onLimit = absent(), Nanos limit = 5 * kSecond) {
    call.limit = limit;
    call.timeLimitAnswer = std::move(onLimit);
  };
  auto missing = [&](const std::vector<Field>& required) {
    return std::any_of(required.begin(), required.end(),
                       [&](Field f) { return !fields_[f].has_value(); });
  };
  const std::string path = dylib();

  if (m == "print") {
    atOnce(absent());
    // A print without a message must still write a line, an empty one. The expectation is tied to
    // the dispatch task so that consoleLine does not match it against lines from other tasks.
    expectedPrintLine_ = lookup(map, "message").value_or("");
    printTask_ = call.dispatchTask;
  } else if (m == "access") {
    if (helper) {
      waitsForHelper(call, kAccess, {Value(path)});
    } else {
      waits();
    }
  } else if (m == "init") {
    // A separate copy for tunnel_property, which answers from it in both modes. It changes only
    // here, under the names the property is asked by, not the argument names of init.
    coreDevice_ = {{"deviceApp", text(deviceApp)},
                   {"deviceName", text(deviceName)},
                   {"deviceBrand", text(deviceBrand)},
                   {"deviceModel", text(deviceModel)},
                   {"deviceOsVersion", text(deviceOsVersion)}};
    for (Field f : {deviceApp, deviceName, deviceBrand, deviceModel, deviceOsVersion}) {
      // The optional itself is copied, so a device detail left out of this init also clears the
      // one the manager held.
      manager_[f] = fields_[f];
    }
    if (helper) {
      waitsForHelper(
          call, kTunnelInit,
          {Value(path), Value(text(deviceApp)), Value(text(deviceName)), Value(text(deviceBrand)),
           Value(text(deviceModel)), Value(text(deviceOsVersion))});
    } else {
      atOnce(absent());
    }
  } else if (m == "get_tunnel_version") {
    atOnce(MethodReply{SuccessReply{Value(ModelCoreLibrary::kVersion)}});
  } else if (m == "get_status") {
    if (helper) {
      atOnce(MethodReply{NotImplementedReply{}});
    } else {
      atOnce(std::nullopt);  // the connected flag, at once: true or false
    }
  } else if (m == "on") {
    lastWordOn_ = true;
    // Remembers how many offs came before this on. If the count is 2 here and an off raises it to
    // 3 before the reply, answered sees the difference and leaves vpnOn_ false, so no restore is
    // expected to switch the tunnel on again.
    call.offsAtDispatch = offs_;
    if (helper) {
      waitsForHelper(
          call, kIosOn,
          {Value(path), Value(text(tlsMode, "0")), Value(text(dnsMode)), Value(useProxy_)});
    } else {
      bool canStart = true;
      // The manager starts from what it accepted earlier, so manager_ is asked and not fields_. A
      // refused set_token may have cleared fields_ while the manager still holds a complete older
      // set.
      for (Field f : {app, token, uid, device, version, ip, hive, port, state}) {
        canStart = canStart && manager_[f].has_value();
      }
      if (!canStart) {
        atOnce(absent());
        call.sendsNothing = true;
      } else {
        // A mode given now replaces the old one, and one left out keeps it; "0" comes in only when
        // there never was one. The helper path differs: it reads fields_, where leaving out the
        // mode means "0" at once.
        if (fields_[tlsMode]) manager_[tlsMode] = fields_[tlsMode];
        if (!manager_[tlsMode]) manager_[tlsMode] = "0";
        // These defaults are stored, not merely assumed, so tunnelStarted later finds them as
        // settings held. A set_hive that leaves one out clears it again, and the next on refills
        // it.
        if (!manager_[dnsProtocol]) manager_[dnsProtocol] = "tls";
        if (!manager_[uploadSpeedLimit]) manager_[uploadSpeedLimit] = "6400";
        if (!manager_[downloadSpeedLimit]) manager_[downloadSpeedLimit] = "0";
        if (!manager_[ipv6Enable]) manager_[ipv6Enable] = "off";
        waits();
      }
    }
  } else if (m == "off") {
    lastWordOn_ = false;
    // Cleared as soon as off is called, without waiting for the reply, whereas on sets it only
    // after the helper's reply. A restore between an off and its reply must therefore not carry
    // iosOn.
    vpnOn_ = false;
    ++offs_;
    if (helper) {
      waitsForHelper(call, kIosOff, {Value(path)});
    } else {
      waits();
    }
  } else if (m == "tunnel_property") {
    auto it = coreDevice_.find(text(property));
    // An unknown key is not an error: it is answered with an empty text, as is any key while no
    // device details are held.
    atOnce(MethodReply{SuccessReply{Value(it == coreDevice_.end() ? std::string() : it->second)}});
  } else {
    // The four setting methods.
    if (missing(row->required)) {
      // The refused call leaves manager_ as it was and must reach neither the helper nor the saved
      // configurations; helperSent and configurationsLoaded check that through sendsNothing.
      atOnce(absent());
      call.sendsNothing = true;
      return;
    }
    // Optional settings are copied even when absent, so the manager holds exactly the last
    // accepted call and never a mixture of two.
    for (const auto& [key, field] : row->keys) manager_[field] = fields_[field];
    if (m == "set_hive") {
      // Recorded in both modes and never removed, so a command that is delivered after a newer one
      // still counts as given. The values go in raw: a missing dnsProtocol appears here as (null),
      // while the helper's message below carries "tls".
      providerTexts_.insert(command("sethive", {{"ip", fields_[ip]},
                                                {"port", fields_[port]},
                                                {"hive", fields_[hive]},
                                                {"dnsProtocol", fields_[dnsProtocol]},
                                                {"uploadSpeedLimit", fields_[uploadSpeedLimit]},
                                                {"downloadSpeedLimit", fields_[downloadSpeedLimit]},
                                                {"ipv6Enable", fields_[ipv6Enable]}}));
      if (helper) {
        waitsForHelper(call, kSetHive,
                       {Value(path), Value(text(ip)), Value(text(port)), Value(text(hive)),
                        Value(text(dnsProtocol, "tls")), Value(text(uploadSpeedLimit, "6400")),
                        Value(text(downloadSpeedLimit, "0")), Value(text(ipv6Enable, "off"))});
      }
    } else if (m == "set_token") {
      providerTexts_.insert(command("settoken", {{"app", fields_[app]},
                                                 {"uid", fields_[uid]},
                                                 {"token", fields_[token]},
                                                 {"device", fields_[device]},
                                                 {"version", fields_[version]}}));
      if (helper) {
        waitsForHelper(call, kSetToken,
                       {Value(path), Value(text(app)), Value(text(uid)), Value(text(token)),
                        Value(text(device)), Value(text(version))});
      }
    } else if (m == "set_force_routing") {
      providerTexts_.insert(command("setforce", {{"state", fields_[state]}}));
      if (helper) waitsForHelper(call, kSetForce, {Value(path), Value(text(state))});
    } else if (m == "set_rules") {
      providerTexts_.insert(command("setrule", {{"rules", fields_[rules]}}));
      if (helper) waitsForHelper(call, kSetRule, {Value(path), Value(text(rules))});
    }
    // In packet-tunnel mode the setting goes through the tunnel manager, whose completion or the
    // time limit must answer the call.
    if (!helper) waits();
  }
}

void Oracle::expectUpdate(Call& call, const std::optional<Value>& arguments) {
  if (call.method != "inAppUpdate") {
    call.atOnce = true;
    call.exact = MethodReply{NotImplementedReply{}};
    return;
  }
  // Nulls are not allowed on this channel, so a valid installerPath beside a null entry is still
  // an invalid argument.
  std::optional<Map> map = textMap(arguments, false);
  auto path = lookup(map, "installerPath");
  if (!path) {
    call.atOnce = true;
    call.exact = MethodReply{ChannelError{"INVALID_ARGUMENT", "Invalid arguments", std::nullopt}};
    return;
  }
  waitsForHelper(
      call, kUpdate, {Value(*path), Value(world_->process.pid)},
      MethodReply{ChannelError{"TIMEOUT", "Installer operation timed out", std::nullopt}},
      40 * kSecond);
}

void Oracle::callDispatched(std::uint32_t id) {
  Call* call = find(id);
  if (call == nullptr) return;
  // Counts every call answered once inside its dispatch, which includes calls whose installation
  // failed and not just those expected to answer at once.
  if (call->answers == 1) ++counts_.atOnce;
  call->calledAt = world_->scheduler.now();
  // The limit runs from the end of the dispatch, so time spent inside it, an installation for
  // instance, is not charged. A dispatch that ends at 2 s with a limit of 5 s is due at 7 s.
  if (!call->atOnce && call->answers == 0) deadlines_.emplace(call->calledAt + call->limit, id);
  if (call->atOnce) {
    if (call->answers != 1) {
      fail("answered at once", describe(*call) + " was not answered inside its own dispatch");
      return;
    }
    if (call->exact) {
      if (*call->answer != *call->exact) {
        fail("the answer the method gives",
             describe(*call) + " answered " + show(*call->answer) + ", not " + show(*call->exact));
      }
    } else {
      // Reached only for get_status in packet-tunnel mode, where either boolean will do unless
      // expectedStatus_ has an entry for this call.
      const auto* s = std::get_if<SuccessReply>(&*call->answer);
      if (s == nullptr || !s->value || !s->value->is<bool>()) {
        fail("the answer the method gives",
             describe(*call) + " answered " + show(*call->answer) + ", not a boolean");
      } else if (auto it = expectedStatus_.find(id); it != expectedStatus_.end()) {
        if (*s->value->getIf<bool>() != it->second) {
          fail("liveness: the tunnel's status", describe(*call) + " answered " +
                                                    show(*call->answer) + " after the tunnel was " +
                                                    (it->second ? "switched on" : "switched off"));
        }
      }
    }
    return;
  }
  if (call->answers == 1) {
    // At once while waiting: only when the helper could not be installed.
    std::optional<MethodReply> allowed;
    // The failure was attached to the call by installation or waitEnds while its dispatch task
    // ran, so it is known by now. An empty code means the call never goes to the helper and has no
    // such excuse.
    if (call->installFailure && !call->connectErrorCode.empty()) {
      allowed = MethodReply{ChannelError{
          call->connectErrorCode, kInstallationPrefix + *call->installFailure, std::nullopt}};
    }
    if (!allowed) {
      fail("answered only by the callee or the time limit",
           describe(*call) + " answered " + show(*call->answer) + " at once");
    } else if (*call->answer != *allowed) {
      fail("the answer when the helper cannot be installed",
           describe(*call) + " answered " + show(*call->answer) + ", not " + show(*allowed));
    } else if (call->liveness) {
      // The error is the right one for the failure, but in the quiet phase the installation itself
      // is expected to succeed.
      fail("liveness: a call reaches the helper",
           describe(*call) + " answered " + show(*call->answer) + " in the quiet phase");
    }
    return;
  }
  // Tested before the check for a sent message. In the other order a failed installation left
  // unanswered would be reported as a missing message, which hides the cause.
  if (call->installFailure) {
    fail("a failed installation answers at once",
         describe(*call) + " was not answered although the helper could not be installed");
    return;
  }
  if (!call->primary.empty() && call->primaryMessage == 0) {
    fail("the call reaches the helper", describe(*call) + " sent no " + call->primary);
    return;
  }
  if (call->primary.empty() && !call->reached) {
    fail("the call reaches the tunnel manager's configuration",
         describe(*call) + " loaded no configuration");
  }
}

// Gives the answer the host must derive from a reply, or nothing when the shape of the reply
// permits no answer. It must run in the task that answers, because the access case looks up what
// that task read from the loader.
std::optional<MethodReply> Oracle::replyAnswer(const Call& call, const HelperMessage& message) {
  const ValueList& v = message.reply;
  if (call.update) {
    if (v.size() == 1 && v[0].isNull()) return absent();
    if (v.size() == 1 && v[0].is<std::string>()) {
      // The update's only value is its outcome: null is success, and a text is the installer's own
      // message, passed on as the details.
      return MethodReply{ChannelError{"INSTALL_FAILED", "Installer failed", v[0]}};
    }
    return std::nullopt;
  }
  // For the other operations the content of the reply does not matter; its arrival alone is the
  // answer.
  if (call.method != "access") return absent();
  // An access reply is a flag, an error code and the name that could not be looked up. When the
  // flag is true the other two are ignored.
  if (v.size() != 3 || !v[0].is<bool>()) return std::nullopt;
  if (*v[0].getIf<bool>()) return absent();
  auto textOf = [](const Value& value) {
    const std::string* t = value.getIf<std::string>();
    return t == nullptr ? std::string() : *t;
  };
  std::string text;
  auto read = loaderReads_.find(world_->scheduler.currentTask());
  // The message is chosen in three steps: what this task read from the loader, else an error still
  // pending there, else a text built from the name. With nothing pending and the name "start" it
  // is Failed to lookup 'start'.
  if (read != loaderReads_.end() && read->second) {
    text = *read->second;
  } else if (world_->loader.pending) {
    text = *world_->loader.pending;  // pending, and the answer did not take it
  } else {
    text = "Failed to lookup '" + textOf(v[2]) + "'";
  }
  return MethodReply{ChannelError{textOf(v[1]), text, std::nullopt}};
}

void Oracle::answered(std::uint32_t id, const MethodReply& reply) {
  Call* call = find(id);
  if (call == nullptr) {
    fail("answers belong to calls", "an answer for call " + std::to_string(id));
    return;
  }
  world_->trace.line(world_->scheduler.now(), "answer " + describe(*call) + ": " + show(reply));
  // Counted before the test, so callDispatched also sees that a call was answered twice. The first
  // answer stays stored and the later one is only reported.
  if (++call->answers > 1) {
    fail("answered exactly once", describe(*call) + " answered again: " + show(reply));
    return;
  }
  call->answer = reply;
  call->answeredAt = world_->scheduler.now();
  // The entries are ordered by due time and not by call, hence the search. For an answer inside
  // the dispatch there is none yet, and the loop finds nothing.
  for (auto it = deadlines_.begin(); it != deadlines_.end(); ++it) {
    if (it->second == id) {
      deadlines_.erase(it);
      break;
    }
  }
  const Context& context = world_->scheduler.context();
  if (world_->scheduler.currentTask() == call->dispatchTask) return;  // checked when it ends
  if (call->atOnce) {
    fail("answered at once", describe(*call) + " answered later: " + show(reply));
    return;
  }
  Nanos now = world_->scheduler.now();
  // The kind of task that answers tells who answered: a timer task means the time limit, and
  // anything else is counted as the callee.
  ++(context.cause == Cause::timer ? counts_.byTimeLimit : counts_.byCallee);
  if (context.cause == Cause::timer) {
    if (now < call->calledAt + call->limit) {
      // With a dispatch that ended at 2 s and a limit of 5 s, a timer answer at 6.9 s is too early
      // and one at exactly 7 s is accepted.
      fail("no answer before its time limit", describe(*call) +
                                                  " got its time-limit answer after " +
                                                  Trace::time(now - call->calledAt) + " s");
    } else if (reply != call->timeLimitAnswer) {
      fail("the time-limit answer", describe(*call) + " answered " + show(reply) +
                                        " at its limit, not " + show(call->timeLimitAnswer));
    } else if (call->primaryMessage != 0 &&
               world_->helper.message(call->primaryMessage).state ==
                   HelperMessage::State::replied &&
               !world_->helper.message(call->primaryMessage).misshaped) {
      // A well-formed reply that has arrived must win over the timer. After a misshaped one the
      // time limit is the proper answer, so that case is let through.
      fail("the first of reply and time limit answers",
           describe(*call) + " got its time-limit answer after the helper had replied");
    } else if (call->liveness) {
      fail("liveness: a call gets its callee's answer",
           describe(*call) + " got its time-limit answer in the quiet phase");
    }
    return;
  }
  if (!call->primary.empty()) {
    // Both parts are needed: a reply task may belong to another message of the same call, such as
    // the version request before access, and that one must not answer it.
    if (context.cause != Cause::reply || context.message != call->primaryMessage) {
      fail("answered by the helper's reply or the time limit",
           describe(*call) + " answered " + show(reply) + " from a " + causeName(context.cause) +
               " task");
      return;
    }
    const HelperMessage& message = world_->helper.message(call->primaryMessage);
    std::optional<MethodReply> expected =
        message.misshaped ? std::nullopt : replyAnswer(*call, message);
    if (!expected) {
      // A misshaped reply must leave the call open until its time limit, so any answer to it is
      // wrong whatever its content.
      fail("the answer to the helper's reply",
           describe(*call) + " answered " + show(reply) + " to a reply of another shape");
    } else if (reply != *expected) {
      fail("the answer to the helper's reply",
           describe(*call) + " answered " + show(reply) + ", not " + show(*expected));
    }
    // Only a confirmed on counts for the restore, and only if no off or quit has come since the
    // call was made; both raise offs_.
    if (!call->update && call->method == "on" && call->offsAtDispatch == offs_) vpnOn_ = true;
    return;
  }
  if (context.cause != Cause::completion) {
    fail("answered by the tunnel manager's completion or the time limit",
         describe(*call) + " answered " + show(reply) + " from a " + causeName(context.cause) +
             " task");
  } else if (reply != absent()) {
    fail("the tunnel manager's completion answers absent",
         describe(*call) + " answered " + show(reply));
  }
}

void Oracle::answerDropped(std::uint32_t id) {
  // Once the closing checks have set this, handles let go during teardown are no longer held
  // against the host.
  if (ended_) return;
  Call* call = find(id);
  fail("answered exactly once", (call != nullptr ? describe(*call) : "call " + std::to_string(id)) +
                                    ": the host let go of the call without answering it");
}

void Oracle::secondAnswer(std::string_view kind) {
  Call* call = find(world_->scheduler.context().call);
  fail("answered exactly once", (call != nullptr ? describe(*call) : std::string("a call")) +
                                    " was answered a second time (" + std::string(kind) + ")");
}

// ---- The helper ----

void Oracle::helperSent(const HelperMessage& message) {
  world_->trace.line(world_->scheduler.now(), "helper message " + std::to_string(message.id) +
                                                  " on xpc" + std::to_string(message.connection) +
                                                  ": " + message.selector);
  // The context may still name a call in tasks that follow from it, so the task is compared too.
  // Only messages from the dispatch itself are the call's own; the rest fall through to the quit
  // and batch rules.
  Call* call = find(message.context.call);
  if (call != nullptr && call->dispatchTask == message.task) {
    call->reached = true;
    if (call->sendsNothing) {
      fail("a call without its required settings sends nothing",
           describe(*call) + " sent " + message.selector);
      return;
    }
    // Allowed only while the access request is still to come, and not recorded as the primary
    // message, so its reply can never pass for the call's answer.
    if (message.selector == kVersion && call->method == "access" && call->primaryMessage == 0 &&
        message.arguments.empty()) {
      return;  // the update check's request, before the access request
    }
    // Catches both a foreign operation and a second copy of the right one, since primaryMessage is
    // set by the first.
    if (message.selector != call->primary || call->primaryMessage != 0) {
      fail("a call sends its own operation", describe(*call) + " sent " + message.selector);
      return;
    }
    if (message.arguments != call->primaryArguments) {
      fail("a call sends the settings it was given",
           describe(*call) + " sent " + message.selector + " " + showValues(message.arguments) +
               ", not " + showValues(call->primaryArguments));
      return;
    }
    // This id is what ties the reply to the call in answered and helperReplied.
    call->primaryMessage = message.id;
    return;
  }
  if (quitting_ && message.task == quitTask_) {
    if (message.selector == kIosOff && message.arguments == ValueList{Value(dylib())}) {
      offSentAtQuit_ = true;
      ++counts_.quitOffs;
    } else {
      fail("quitting sends only off", "sent " + message.selector);
    }
    return;
  }
  if (message.task != batchTask_) {
    // A message from a new task ends the batch of the previous one, so a batch never mixes two
    // tasks.
    closeBatch();
    batchTask_ = message.task;
    batchCause_ = message.context.cause;
  }
  // Only the address is kept, so the message must stay in place until closeBatch has looked at it.
  batch_.push_back(&message);
}

std::vector<std::pair<std::string, ValueList>> Oracle::expectedRestore() const {
  std::vector<std::pair<std::string, ValueList>> out;
  const Value path(dylib());
  // Reads fields_, the settings last given, with the same fallbacks that expectVpn uses for the
  // single calls; the two sets of fallbacks have to agree.
  auto t = [this](Field f, const char* fallback = "") { return Value(text(f, fallback)); };
  out.push_back(
      {kTunnelInit,
       {path, t(deviceApp), t(deviceName), t(deviceBrand), t(deviceModel), t(deviceOsVersion)}});
  // A partly given group is left out whole. With only init and set_rules called and the tunnel
  // off, the list is tunnelInit, setForce with "on", and setRule.
  if (fields_[app] && fields_[uid] && fields_[token] && fields_[device] && fields_[version]) {
    out.push_back({kSetToken, {path, t(app), t(uid), t(token), t(device), t(version)}});
  }
  if (fields_[ip] && fields_[port] && fields_[hive]) {
    out.push_back(
        {kSetHive,
         {path, t(ip), t(port), t(hive), t(dnsProtocol, "tls"), t(uploadSpeedLimit, "6400"),
          t(downloadSpeedLimit, "0"), t(ipv6Enable, "off")}});
  }
  // Sent even when no set_force_routing was ever made, in which case the state is "on".
  out.push_back({kSetForce, {path, t(state, "on")}});
  if (fields_[rules]) out.push_back({kSetRule, {path, t(rules)}});
  // Last, after the settings the tunnel runs with, and decided by vpnOn_, an on the helper has
  // confirmed, not by the user's last word alone.
  if (vpnOn_) out.push_back({kIosOn, {path, t(tlsMode, "0"), t(dnsMode), Value(useProxy_)}});
  return out;
}

void Oracle::closeBatch() {
  if (batch_.empty()) {
    batchTask_ = 0;
    return;
  }
  std::vector<const HelperMessage*> batch = std::move(batch_);
  // A vector that has been moved from has no guaranteed content, so it is emptied explicitly
  // before the next message is added.
  batch_.clear();
  Cause cause = batchCause_;
  batchTask_ = 0;
  const std::string& first = batch[0]->selector;
  // A batch that begins with tunnelInit is taken as a restore and must match the expected list
  // item by item. It is compared with the settings at the moment of closing, so it has to be
  // closed before those change.
  if (first == kTunnelInit) {
    ++counts_.restores;
    auto expected = expectedRestore();
    // Runs to the longer of the two lengths, so both a missing tail and surplus messages are
    // found. With five expected and four sent, the fifth round reports the one left out.
    for (std::size_t i = 0; i < std::max(expected.size(), batch.size()); ++i) {
      if (i >= batch.size()) {
        fail("the restore is complete and in order",
             "the restore left out " + expected[i].first +
                 (expected[i].first == kIosOn ? " although the user's last word was on" : ""));
        return;
      }
      if (i >= expected.size()) {
        fail(batch[i]->selector == kIosOn ? "the host never switches on a tunnel switched off"
                                          : "the restore is complete and in order",
             "the restore sent " + batch[i]->selector + " beyond what it holds");
        return;
      }
      if (batch[i]->selector != expected[i].first) {
        // An unexpected iosOn gets a rule of its own, as it would turn on a tunnel the user did
        // not leave on; any other difference is one of content or order.
        fail(batch[i]->selector == kIosOn ? "the host never switches on a tunnel switched off"
                                          : "the restore is complete and in order",
             "item " + std::to_string(i + 1) + " of the restore was " + batch[i]->selector +
                 ", not " + expected[i].first);
        return;
      }
      if (batch[i]->arguments != expected[i].second) {
        fail("the restore sends the settings held", expected[i].first + " " +
                                                        showValues(batch[i]->arguments) + ", not " +
                                                        showValues(expected[i].second));
        return;
      }
    }
    return;
  }
  bool alone = batch.size() == 1;
  bool access = first == kAccess && batch[0]->arguments == ValueList{Value(dylib())};
  // Outside a restore a task may send just one message, an access request with the library path or
  // the exit. Two of these from one task are already a violation.
  if (alone && (access || first == kExit)) return;
  fail("what the host sends outside a call", std::to_string(batch.size()) + " message(s) from a " +
                                                 causeName(cause) + " task, beginning with " +
                                                 first);
}

void Oracle::helperReplied(const HelperMessage& message) {
  // The reply answers its call unless the time limit has already.
  Call* call = find(message.context.call);
  if (call == nullptr || call->primaryMessage != message.id || message.misshaped) return;
  // Expects the host to have handled the reply before this is called; called earlier, it would
  // report every reply that is still on its way.
  if (call->answers == 0) {
    fail("the first of reply and time limit answers",
         describe(*call) + ": the helper replied and the call stayed unanswered");
  }
}

void Oracle::installation(Installation outcome) {
  std::optional<std::string> failure;
  switch (outcome) {
    case Installation::installed:
      break;
    case Installation::emptyReferenceRefused:
      failure = "Unable to get a valid empty authorization reference to load Helper daemon";
      break;
    case Installation::promptRefused:
      failure = "Unable to get a valid loading authorization reference to load Helper daemon";
      break;
    case Installation::blessFailed:
      failure = std::string("Error while installing the Helper: ") + ModelJobBless::kFailure;
      break;
  }
  std::uint64_t task = world_->scheduler.currentTask();
  // Noted apart from the outcome, since even an attempt that fails breaks the rule that quitting
  // installs nothing.
  if (quitting_ && task == quitTask_) installedDuringQuit_ = true;
  // Installations are numbered from 1 as they end. waitBegins relies on this when it notes the
  // number of the one still under way.
  installationFailures_[++installations_] = failure;
  takeInstallationFailure(task, failure);
}

// A call dispatched on `task` gets `failure` of an installation that it ran or waited for.
void Oracle::takeInstallationFailure(std::uint64_t task,
                                     const std::optional<std::string>& failure) {
  // A successful installation leaves the calls as they are, so it does not erase a failure
  // recorded earlier in the same task.
  if (!failure) return;
  for (auto& [id, call] : calls_) {
    if (call.dispatchTask == task) call.installFailure = failure;
  }
}

void Oracle::promptOpens() {
  // The count must come back to zero between installations; a second prompt makes it 2 and is
  // reported with that number.
  if (++promptsOpen_ > 1) {
    fail("one installation at a time", "an administrator prompt opened while another was open (" +
                                           std::to_string(promptsOpen_) + " open)");
  }
}

void Oracle::loaderRead(std::optional<std::string> pending) {
  // Keyed by task because replyAnswer asks what the answering task itself read. A second read in
  // the same task replaces the first.
  loaderReads_[world_->scheduler.currentTask()] = std::move(pending);
}

// ---- The network extension ----

void Oracle::configurationsLoaded() {
  Call* call = find(world_->scheduler.context().call);
  // Loads from later tasks do not count, even if their context names the call: the call must reach
  // the configurations in its own dispatch.
  if (call == nullptr || call->dispatchTask != world_->scheduler.currentTask()) return;
  call->reached = true;
  if (call->sendsNothing) {
    fail("a call without its required settings sends nothing",
         describe(*call) + " loaded the configurations");
  }
}

void Oracle::tunnelStarted(const std::map<std::string, std::string>& options,
                           VPNStatus statusBefore) {
  ++counts_.starts;
  // Compared with the last word and not with the call that led here, so a start still in progress
  // when an off or a quit arrives is reported.
  if (!lastWordOn_) {
    fail("the host never switches on a tunnel switched off",
         "the tunnel was started after the user's last word, off");
    return;
  }
  // The same nine settings that expectVpn demands before an on may start anything; the two lists
  // must be changed together.
  for (Field f : {app, token, uid, device, version, ip, hive, port, state}) {
    if (!manager_[f]) {
      fail("nothing starts without its required settings", "the tunnel was started without one");
      return;
    }
  }
  std::vector<std::string> keys = {"app",
                                   "ip",
                                   "port",
                                   "hive",
                                   "dnsProtocol",
                                   "uploadSpeedLimit",
                                   "downloadSpeedLimit",
                                   "ipv6Enable",
                                   "uid",
                                   "token",
                                   "device",
                                   "version",
                                   "force",
                                   "rules",
                                   "deviceApp",
                                   "deviceName",
                                   "deviceBrand",
                                   "deviceModel",
                                   "deviceOsVersion"};
  // A start from the disconnected state carries twenty options, and any other start nineteen,
  // without tlsMode.
  if (statusBefore == VPNStatus::Disconnected) keys.push_back("tlsMode");
  // The options come from a map and so arrive in sorted order; sorting the expected names lets a
  // plain comparison of the two lists find missing and surplus keys.
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> given;
  for (const auto& [key, value] : options) given.push_back(key);
  if (given != keys) {
    fail("the start options", std::to_string(given.size()) + " options, not the " +
                                  std::to_string(keys.size()) + " the start gives");
    return;
  }
  auto exact = [&](const char* key, Field f, const char* fallback) {
    std::string expected = manager_[f].value_or(fallback);
    // The lookup cannot throw, because the key lists were found equal above. Moving these checks
    // before that comparison would lose this.
    if (options.at(key) != expected) {
      fail("the start options", std::string("option ") + key + " is not the setting given");
      return false;
    }
    return true;
  };
  auto defaulted = [&](const char* key, Field f, const char* fallback) {
    const std::string& v = options.at(key);
    // Looser than exact in one case: when the manager holds no value, an empty option passes as
    // well as the fallback. Without a dnsProtocol held, both "tls" and an empty text are accepted.
    if (v == manager_[f].value_or(fallback) || (!manager_[f] && v.empty())) return true;
    fail("the start options", std::string("option ") + key + " is not the setting given");
    return false;
  };
  if (!exact("app", app, "") || !exact("ip", ip, "") || !exact("port", port, "") ||
      !exact("hive", hive, "") || !exact("uid", uid, "") || !exact("token", token, "") ||
      !exact("device", device, "") || !exact("version", version, "") ||
      !exact("force", state, "") || !exact("rules", rules, ".*") ||
      !defaulted("dnsProtocol", dnsProtocol, "tls") ||
      !defaulted("uploadSpeedLimit", uploadSpeedLimit, "6400") ||
      !defaulted("downloadSpeedLimit", downloadSpeedLimit, "0") ||
      !defaulted("ipv6Enable", ipv6Enable, "off") || !defaulted("deviceApp", deviceApp, "") ||
      !defaulted("deviceName", deviceName, "") || !defaulted("deviceBrand", deviceBrand, "") ||
      !defaulted("deviceModel", deviceModel, "") ||
      !defaulted("deviceOsVersion", deviceOsVersion, "")) {
    return;
  }
  if (statusBefore == VPNStatus::Disconnected) defaulted("tlsMode", tlsMode, "0");
}

void Oracle::providerMessage(const std::string& text, bool) {
  if (providerTexts_.count(text) == 0) {
    // Reports the length and not the text, since a settoken command carries the token and uid.
    fail("command messages carry a setting call's values",
         "a command message no setting call gave (" + std::to_string(text.size()) + " bytes)");
  }
}

void Oracle::configurationsChanged(bool removedByOtherApp) {
  // Counted afresh from the saved configurations at each change, so a save that adds a second one
  // is found at once.
  int ours = world_->network.ours();
  if (ours > 1) {
    fail("at most one configuration of the application",
         std::to_string(ours) + " configurations with the server address Tarvenix");
    return;
  }
  // Only a drop from some to none is a loss. After a removal by another application hadOurs_
  // becomes false, and later changes with none left pass.
  if (ours == 0 && hadOurs_ && !removedByOtherApp) {
    fail("a saved configuration is never lost", "the application's configuration is gone");
    return;
  }
  hadOurs_ = ours > 0;
}

// ---- Lines ----

void Oracle::consoleLine(const std::string& line) {
  // Comes before the trace line, so a line that holds a secret is not copied into the trace.
  if (holdsSecret(line)) {
    fail("no token or uid in a line the host writes", "standard output holds one");
    return;
  }
  world_->trace.line(world_->scheduler.now(), "stdout: " + line);
  if (expectedPrintLine_ && world_->scheduler.currentTask() == printTask_) {
    if (line != *expectedPrintLine_) fail("print writes its message", "wrote another line");
    // Only the first line of the print task is compared; with the expectation gone, further lines
    // are merely traced.
    expectedPrintLine_.reset();
  }
}

void Oracle::systemLogEntry(const std::string& entry) {
  if (holdsSecret(entry)) {
    fail("no token or uid in a line the host writes", "the system log holds one");
    return;
  }
  world_->trace.line(world_->scheduler.now(), "system log: " + entry);
}

// ---- Windows ----

void Oracle::linkHandedOver(const std::string& link) {
  linksHanded_.push_back(link);
}

void Oracle::reopened(bool hadVisible, bool answer, bool allVisibleAfter, int activations,
                      std::size_t windows) {
  if (!answer) fail("reopen answers true", "it answered false");
  if (hadVisible && activations != 0) fail("reopen with a visible window changes nothing", "");
  // With no visible window each window must be activated once: two hidden windows need exactly two
  // activations and both visible afterwards.
  if (!hadVisible && (!allVisibleAfter || activations != static_cast<int>(windows))) {
    fail("reopen shows every window", "a window stayed hidden or the activations are off");
  }
}

void Oracle::windowsClosed(bool answer) {
  if (answer) fail("closing the last window leaves the application running", "");
}

void Oracle::linkOpened(const std::optional<std::string>& link, bool answer,
                        std::size_t handedBefore) {
  if (answer) fail("a universal link answers false", "");
  // Whether a link counts is decided by URL parsing, so a text that does not parse is treated like
  // an activity without a link.
  bool valid = link && NSURL::URLWithString(*link).has_value();
  // handedBefore is the length of the list before the link was opened, so the difference counts
  // what this opening handed over. A count of exactly one also guarantees that back() has an
  // element.
  std::size_t handed = linksHanded_.size() - handedBefore;
  if (valid && (handed != 1 || linksHanded_.back() != *link)) {
    fail("a universal link is handed over as it is", "handed " + std::to_string(handed));
  } else if (!valid && handed != 0) {
    fail("an activity without a link hands nothing over", "");
  }
}

// ---- Termination ----

void Oracle::quitBegins() {
  // Must come before the changes below. A restore that rightly ended with iosOn would otherwise be
  // compared with a state in which the tunnel is already off.
  closeBatch();
  quitting_ = true;
  quitTask_ = world_->scheduler.currentTask();
  // Taken now because quitEnds needs to know whether the helper was there when quitting began, not
  // whether it is there afterwards.
  installedAtQuit_ = world_->helper.installed();
  lastWordOn_ = false;
  vpnOn_ = false;
  // Quitting counts as an off, so the reply to an on that is still open can no longer set vpnOn_.
  ++offs_;
}

void Oracle::quitEnds() {
  if (packetTunnel_) {
    if (waitBegan_ >= 0) fail("quitting in packet-tunnel mode does not wait", "");
    return;
  }
  // Off is demanded only of a helper that was there to receive it. Without one the host may send
  // nothing, but it must not install one just to switch it off.
  if (installedAtQuit_ && !offSentAtQuit_) {
    fail("quitting sends off to the helper", "no off was sent at quit");
  } else if (!installedAtQuit_ && installedDuringQuit_) {
    // A wait of exactly five seconds still passes.
    fail("quitting installs nothing", "the helper was installed at quit");
  } else if (waited_ > 5 * kSecond) {
    fail("the app ends within 5 s of quitting", "it waited " + Trace::time(waited_) + " s");
  }
}

void Oracle::waitBegins() {
  // The termination wait; a wait elsewhere is an installation waiting for another, the one
  // under way, whose outcome it takes.
  std::uint64_t task = world_->scheduler.currentTask();
  if (!quitting_ || task != quitTask_) {
    // Installations are numbered when they end, so the one under way gets the next number: after
    // two have ended, the waiter notes 3. A further wait in the same task keeps the first entry
    // and is not counted again.
    if (waitingForInstallation_.emplace(task, installations_ + 1).second) {
      ++counts_.installationWaits;
    }
    return;
  }
  waitBegan_ = world_->scheduler.now();
}

void Oracle::waitEnds(bool signalled) {
  std::uint64_t task = world_->scheduler.currentTask();
  if (!quitting_ || task != quitTask_) {
    auto waiting = waitingForInstallation_.find(task);
    // A wait that ran out learnt no outcome, so the call is not given a failure, and the entry
    // stays.
    if (!signalled || waiting == waitingForInstallation_.end()) return;
    auto outcome = installationFailures_.find(waiting->second);
    // The waiting call shares the failure of the installation it waited for and must answer with
    // the same error. This needs installation to be reported before the waiter is signalled.
    if (outcome != installationFailures_.end()) takeInstallationFailure(task, outcome->second);
    waitingForInstallation_.erase(waiting);
    return;
  }
  waited_ = world_->scheduler.now() - waitBegan_;
}

// ---- After each task, and at the end ----

void Oracle::afterTask(std::uint64_t task) {
  // Closes the batch as soon as its task ends, before another task can change the settings it is
  // compared with.
  if (task == batchTask_) closeBatch();
  const Scheduler& s = world_->scheduler;
  // While the main queue is busy an answer may be held up through no delay of its own, so lateness
  // is judged only when the queue is free.
  if (deadlines_.empty() || s.mainBusy()) return;
  Nanos now = s.now();
  auto first = deadlines_.begin();
  // Only the earliest entry is needed: if it is not overdue, no later one is. With a limit at 7 s
  // and the main queue free from 9 s, nothing is reported at 9 s, but any moment after it is.
  if (now > first->first && now > s.mainFreeAt()) {
    Call* call = find(first->second);
    fail("answered within its time limit",
         (call != nullptr ? describe(*call) : std::string("a call")) + " was still open " +
             Trace::time(now - first->first) + " s after its limit");
  }
}

void Oracle::checkSettled() {
  // Packet-tunnel mode has no helper to compare, and after a violation the state says nothing new.
  if (packetTunnel_ || violation_) return;
  const auto& daemon = world_->helper.daemon;
  if (!daemon) {
    fail("liveness: the helper runs", "no daemon after the quiet phase");
    return;
  }
  // Compared with the user's last word and not with vpnOn_, because after the quiet phase the wish
  // and the state must have come together.
  if (daemon->tunnelOn != lastWordOn_) {
    fail("liveness: the helper's tunnel is as the user left it",
         std::string("the tunnel is ") + (daemon->tunnelOn ? "on" : "off"));
    return;
  }
  auto expected = expectedRestore();
  for (const auto& [selector, arguments] : expected) {
    // These two are not settings to compare here; whether the tunnel is on was checked through
    // tunnelOn above.
    if (selector == kTunnelInit || selector == kIosOn) continue;
    auto it = daemon->last.find(selector);
    if (it == daemon->last.end() || it->second != arguments) {
      fail("liveness: the helper holds the settings given", selector + " is not the last given");
      return;
    }
  }
}

void Oracle::checkDrained() {
  if (violation_) return;
  // Judges messages whose batch was never closed by a later task, which would otherwise go
  // unexamined.
  closeBatch();
  for (const auto& [id, call] : calls_) {
    if (call.answers == 0) {
      fail("answered exactly once", describe(call) + " was never answered");
      return;
    }
  }
  const Scheduler& s = world_->scheduler;
  // Every call may be answered and a timer still be waiting, for example a time limit not
  // cancelled after the reply, so this is checked separately.
  if (!s.quiet()) {
    fail("nothing is left after quit",
         std::to_string(s.timers()) + " timer(s) still waiting after the queues drained");
  }
  ended_ = true;
}

void Oracle::checkReleased() {
  // Set even after a violation, unlike in checkDrained, because handles are let go in teardown in
  // either case.
  ended_ = true;
  if (violation_) return;
  const Census& c = world_->census;
  // Counts the modelled system objects still alive. Authorization references are kept outside this
  // census and so are checked on their own below.
  if (c.total() != 0) {
    fail("nothing is left after quit",
         "still held: " + std::to_string(c.connections) + " connection(s), " +
             std::to_string(c.remoteObjects) + " proxies, " + std::to_string(c.managers) +
             " configuration(s), " + std::to_string(c.sessions) + " session(s), " +
             std::to_string(c.observations) + " observation(s), " + std::to_string(c.semaphores) +
             " semaphore(s)");
  } else if (world_->authorization.live != 0) {
    fail("nothing is left after quit",
         std::to_string(world_->authorization.live) + " authorization reference(s) not freed");
  }
}

}  // namespace tvx::simulation
