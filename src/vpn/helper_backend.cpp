/*
 * Carries out the VPN operations by sending them to the helper through one cached proxy. An
 * operation gets the proxy from cachedOrConnect, mostly by way of sendThrough, and the helper's
 * reply answers the pending call. An access that finds no update check recorded starts one; an
 * outcome of true makes the old helper exit, after which a timer reconnects, sends access again
 * and replays the stored settings. The lock is released before the helper or the connector is
 * called, and OnRecord decides whether the replay switches the tunnel on.
 */
#include "vpn/helper_backend.h"

#include <utility>

namespace tvx {

namespace {

using Text = TunnelSettings::Text;

// Returns a reference, so the fallback is a static string; otherwise the result is valid only as
// long as `text` is.
const std::string& orEmpty(const Text& text) {
  static const std::string empty;
  return text ? *text : empty;
}

// A helper reply without values that answers `call` absent.
TVXHelperProtocol::Done answersAbsent(const VPNBackend::Pending& call) {
  return [call] { call->answer(VPNBackend::answerAbsent); };
}

}  // namespace

std::shared_ptr<HelperBackend> HelperBackend::make(Ports ports, TVXXPC xpcService,
                                                   std::string dylib,
                                                   std::shared_ptr<const VPNSettingsStore> settings,
                                                   Connector connector) {
  // The constructor is private, out of reach of std::make_shared, hence the plain `new`.
  return std::shared_ptr<HelperBackend>(new HelperBackend(
      ports, std::move(xpcService), std::move(dylib), std::move(settings), std::move(connector)));
}

HelperBackend::HelperBackend(Ports ports, TVXXPC xpcService, std::string dylib,
                             std::shared_ptr<const VPNSettingsStore> settings, Connector connector)
    : ports_(ports),
      xpcService_(std::move(xpcService)),
      dylib_(std::move(dylib)),
      settings_(std::move(settings)),
      connector_(std::move(connector)) {
  if (!connector_) {
    // Capturing `this` creates no ownership cycle. The weak pointer is taken when the connector
    // runs, because during construction it would be empty.
    connector_ = [this](std::shared_ptr<HelperOwner> owner) {
      return xpcService_.connect(std::move(owner), forgetWhenInvalidated());
    };
  }
}

// ---- The proxy ----

std::shared_ptr<TVXHelperProtocol> HelperBackend::remote() const {
  std::lock_guard lock(helperMutex_);
  return remote_;
}

void HelperBackend::setRemote(std::shared_ptr<TVXHelperProtocol> proxy) {
  std::lock_guard lock(helperMutex_);
  remote_ = std::move(proxy);
}

void HelperBackend::forget(const std::shared_ptr<TVXHelperProtocol>& dead) {
  std::lock_guard lock(helperMutex_);
  // Only the proxy that died is dropped; one cached since then stays.
  if (remote_ == dead) remote_ = nullptr;
}

TVXXPC::Invalidated HelperBackend::forgetWhenInvalidated() {
  std::weak_ptr<HelperBackend> weak = weak_from_this();
  return [weak](const std::shared_ptr<TVXHelperProtocol>& dead) {
    if (auto self = weak.lock()) self->forget(dead);
  };
}

// The lock is not held across the connector, so forget and remote can take it meanwhile. Nothing
// else closes the gap between the look-up and setRemote: two threads here could both connect,
// which is why this stays on the main thread. A failure caches nothing.
TVXXPC::ConnectResult HelperBackend::cachedOrConnect() {
  if (auto proxy = remote()) return proxy;
  auto connected = connector_(shared_from_this());
  if (connected.ok()) setRemote(connected.value());
  return connected;
}

std::shared_ptr<TVXHelperProtocol> HelperBackend::getRemote(const Pending& call) {
  auto connected = cachedOrConnect();
  if (connected.ok()) return std::move(connected.value());
  // The app's output says why, as the caller's answer does: a refused installation is
  // otherwise seen only by the screen that made the call.
  ports_.console->writeLine(connected.error().description());
  call->answer([&connected](MethodResult& result) {
    result.error(std::string(kConnectionErrorCode), connected.error().description());
  });
  return nullptr;
}

template <typename Send>
void HelperBackend::sendThrough(const Pending& call, Send&& send) {
  // `send` runs before this returns, so callers may capture their arguments by reference; only the
  // reply needs copies.
  if (auto proxy = getRemote(call)) std::forward<Send>(send)(*proxy);
}

// ---- Connection operations ----

void HelperBackend::access(const VPNSettings&, const Pending& call) {
  auto proxy = getRemote(call);
  if (!proxy) return;
  bool check = false;
  {
    std::lock_guard lock(helperMutex_);
    // Tests whether the optional is empty, not whether it holds false. Storing false marks the
    // check as begun, so a second access starts no other. An outcome of none empties it again and
    // the next access checks once more, whereas true or false ends the checking.
    if (!hasUpdate_) {
      hasUpdate_ = false;
      check = true;
    }
  }
  if (check) {
    // The check's request reaches the helper before the access request.
    std::weak_ptr<HelperBackend> weak = weak_from_this();
    xpcService_.checkForUpdate(proxy, [weak](std::optional<bool> outcome) {
      if (auto self = weak.lock()) self->setHasUpdate(outcome);
    });
  }
  // The reply holds the loader's pointer rather than the backend, which may be gone by then.
  DynamicLoader* loader = ports_.dynamicLoader;
  proxy->access(dylib_, [call, loader](bool ok, Text code, Text name) {
    struct Reply {
      bool ok;
      Text code;
      Text name;
      DynamicLoader* loader;
    } reply{ok, std::move(code), std::move(name), loader};
    call->answer([&reply](MethodResult& result) {
      if (reply.ok) {
        result.success();
        return;
      }
      // Read only by the answer that counts: reading the loader's error clears it.
      auto loaderError = reply.loader->pendingError();
      // An absent code goes as an empty string. With no loader error and the name "foo", the
      // message is "Failed to lookup 'foo'".
      result.error(orEmpty(reply.code),
                   loaderError ? *loaderError : "Failed to lookup '" + orEmpty(reply.name) + "'");
    });
  });
}

void HelperBackend::init(const VPNSettings& s, const Pending& call) {
  sendThrough(call, [&](TVXHelperProtocol& proxy) {
    proxy.tunnelInit(dylib_, orEmpty(s.deviceApp), orEmpty(s.deviceName), orEmpty(s.deviceBrand),
                     orEmpty(s.deviceModel), orEmpty(s.deviceOsVersion), answersAbsent(call));
  });
}

void HelperBackend::status(const VPNSettings&, const Pending& call) {
  call->answer([](MethodResult& result) { result.notImplemented(); });
}

void HelperBackend::on(const VPNSettings& s, const Pending& call) {
  sendThrough(call, [&](TVXHelperProtocol& proxy) {
    static const std::string defaultTlsMode(TunnelSettings::kDefaultTlsMode);
    // Read before sending, so that an off started later can be noticed. After two offs this is 2
    // and the state word is 4; the reply turns 4 into 5, which is on. An off in between makes the
    // word 6, markOn's comparison fails and the tunnel stays recorded as off.
    std::uint64_t offs = onRecord_->offsSoFar();
    proxy.iosOn(dylib_, s.tlsMode ? *s.tlsMode : defaultTlsMode, orEmpty(s.dnsMode), s.useProxy,
                [call, record = onRecord_, offs] {
                  call->answer([&record, offs](MethodResult& result) {
                    // Only a reply within the limit records the tunnel as on.
                    record->markOn(offs);
                    result.success();
                  });
                });
  });
}

void HelperBackend::off(const VPNSettings&, const Pending& call) {
  onRecord_->markOff();  // also when the helper cannot be reached
  sendThrough(call, [&](TVXHelperProtocol& proxy) { proxy.iosOff(dylib_, answersAbsent(call)); });
}

void HelperBackend::stopAtTermination(const Pending& call) {
  onRecord_->markOff();
  // A helper that is not installed holds no tunnel, and quitting installs nothing.
  if (!remote() && !xpcService_.helperInstalled()) {
    call->answer(answerAbsent);
    return;
  }
  // getRemote is avoided here because it would report a failure as an error; at quit, an
  // unreachable helper is answered like a finished stop.
  auto connected = cachedOrConnect();
  if (!connected.ok()) {
    call->answer(answerAbsent);
    return;
  }
  connected.value()->iosOff(dylib_, answersAbsent(call));
}

// ---- Configuration operations: absent optional server settings go as their defaults ----

void HelperBackend::setHive(const VPNSettings& s, const Pending& call) {
  using T = TunnelSettings;
  sendThrough(call, [&](TVXHelperProtocol& proxy) {
    // The ip, port and hive must be present, as they are dereferenced unchecked; only the other
    // four have defaults.
    proxy.setHive(dylib_, *s.ip, *s.port, *s.hive,
                  T::orDefault(s.dnsProtocol, T::kDefaultDnsProtocol),
                  T::orDefault(s.uploadSpeedLimit, T::kDefaultUploadSpeedLimit),
                  T::orDefault(s.downloadSpeedLimit, T::kDefaultDownloadSpeedLimit),
                  T::orDefault(s.ipv6Enable, T::kDefaultIpv6Enable), answersAbsent(call));
  });
}

void HelperBackend::setToken(const VPNSettings& s, const Pending& call) {
  sendThrough(call, [&](TVXHelperProtocol& proxy) {
    proxy.setToken(dylib_, *s.app, *s.uid, *s.token, *s.device, *s.version, answersAbsent(call));
  });
}

void HelperBackend::setForce(const VPNSettings& s, const Pending& call) {
  sendThrough(call, [&](TVXHelperProtocol& proxy) {
    proxy.setForce(dylib_, *s.state, answersAbsent(call));
  });
}

void HelperBackend::setRule(const VPNSettings& s, const Pending& call) {
  sendThrough(call, [&](TVXHelperProtocol& proxy) {
    proxy.setRule(dylib_, *s.rules, answersAbsent(call));
  });
}

// ---- The update cycle and the restore ----

void HelperBackend::setHasUpdate(std::optional<bool> value) {
  std::shared_ptr<TVXHelperProtocol> old;
  {
    std::lock_guard lock(helperMutex_);
    hasUpdate_ = value;
    // False, none or a missing proxy only records the value; there is no helper to replace.
    if (value != std::optional<bool>(true) || !remote_) return;
    // Cleared before the helper is told to exit, so that an operation arriving meanwhile connects
    // anew instead of using the departing one.
    old = std::exchange(remote_, nullptr);
  }
  old->exitHelper();
  // A strong reference, unlike in the reply handlers: the backend stays alive until the timer has
  // run.
  auto self = shared_from_this();
  ports_.mainQueue->after(TVXXPC::kReconnectDelaySeconds, [self] { self->reconnectAfterUpdate(); });
}

void HelperBackend::reconnectAfterUpdate() {
  // If an operation has already connected during the delay, its proxy is reused and the restore
  // goes through it. A failure is only written to the console, since no call is waiting for an
  // answer.
  auto connected = cachedOrConnect();
  if (!connected.ok()) {
    ports_.console->writeLine(std::string(kReconnectErrorPrefix) + connected.error().description());
    return;
  }
  std::shared_ptr<TVXHelperProtocol> proxy = connected.value();
  std::weak_ptr<HelperBackend> weak = weak_from_this();
  // The restore waits for the access reply but goes ahead whatever its outcome. It uses this same
  // proxy even if the cached one has changed since.
  proxy->access(dylib_, [weak, proxy](bool, Text, Text) {
    if (auto self = weak.lock()) self->restoreHelperState(proxy);
  });
}

// Replays one snapshot, so all requests come from the same set of values. `s` shows what was
// really given and decides what is sent; `d` fills in the optional values. The tunnel is switched
// on last, after its configuration has been sent.
void HelperBackend::restoreHelperState(const std::shared_ptr<TVXHelperProtocol>& proxy) {
  const VPNSettings s = settings_->snapshot();
  const TunnelSettings d = s.withDefaults();
  const auto ignore = [] {};
  proxy->tunnelInit(dylib_, orEmpty(s.deviceApp), orEmpty(s.deviceName), orEmpty(s.deviceBrand),
                    orEmpty(s.deviceModel), orEmpty(s.deviceOsVersion), ignore);
  // All or nothing: if only `device` is absent, no token request is sent.
  if (s.app && s.uid && s.token && s.device && s.version) {
    proxy->setToken(dylib_, *s.app, *s.uid, *s.token, *s.device, *s.version, ignore);
  }
  if (s.ip && s.port && s.hive) {
    proxy->setHive(dylib_, *s.ip, *s.port, *s.hive, *d.dnsProtocol, *d.uploadSpeedLimit,
                   *d.downloadSpeedLimit, *d.ipv6Enable, ignore);
  }
  // Sent even when no state was given, unlike the rules, which have no fallback here.
  proxy->setForce(dylib_, s.state.value_or(std::string(kRestoredState)), ignore);
  if (s.rules) proxy->setRule(dylib_, *s.rules, ignore);
  // The record is read only now, so an off that began during the replay is respected. The reply
  // need not call markOn, as the bit is already set.
  if (onRecord_->on()) proxy->iosOn(dylib_, *d.tlsMode, orEmpty(s.dnsMode), s.useProxy, ignore);
}

}  // namespace tvx
