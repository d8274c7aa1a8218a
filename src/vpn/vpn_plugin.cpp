#include "vpn/vpn_plugin.h"

#include <vector>

#include "channel/argument_map.h"

namespace tvx {

namespace {

using Text = VPNSettings::Text;

const PendingCall::Answer kAnswerAbsent = [](MethodResult& r) { r.success(); };

std::string orEmpty(const Text& text) { return text.value_or(std::string()); }

}  // namespace

// One method of the channel: its name, the argument keys with the fields they set, and its
// operation. Rows are compared in table order.
struct VPNPlugin::Row {
  std::string_view method;
  std::vector<std::pair<std::string, Text VPNSettings::*>> keys;
  Operation operation;
};

const std::vector<VPNPlugin::Row>& VPNPlugin::rows() {
  static const std::vector<Row> table = {
    {"print", {}, nullptr},  // handled by the dispatch itself
    {"access", {}, &VPNPlugin::access},
    {"init",
     {{"app", &VPNSettings::deviceApp},
      {"device_name", &VPNSettings::deviceName},
      {"device_brand", &VPNSettings::deviceBrand},
      {"device_model", &VPNSettings::deviceModel},
      {"device_os_version", &VPNSettings::deviceOsVersion}},
     &VPNPlugin::init},
    {"get_tunnel_version", {}, &VPNPlugin::getTunnelVersion},
    {"get_status", {}, &VPNPlugin::getStatus},
    // "useProxy" is read by the dispatch's own rule.
    {"on", {{"tlsMode", &VPNSettings::tlsMode}, {"dnsMode", &VPNSettings::dnsMode}},
     &VPNPlugin::on},
    {"off", {}, &VPNPlugin::off},
    {"tunnel_property", {{"key", &VPNSettings::property}}, &VPNPlugin::tunnelProperty},
    {"set_hive",
     {{"ip", &VPNSettings::ip},
      {"port", &VPNSettings::port},
      {"hive", &VPNSettings::hive},
      {"dnsProtocol", &VPNSettings::dnsProtocol},
      {"uploadSpeedLimit", &VPNSettings::uploadSpeedLimit},
      {"downloadSpeedLimit", &VPNSettings::downloadSpeedLimit},
      {"ipv6Enable", &VPNSettings::ipv6Enable}},
     &VPNPlugin::setHive},
    {"set_token",
     {{"app", &VPNSettings::app},
      {"uid", &VPNSettings::uid},
      {"token", &VPNSettings::token},
      {"device", &VPNSettings::device},
      {"version", &VPNSettings::version}},
     &VPNPlugin::setToken},
    {"set_force_routing", {{"state", &VPNSettings::state}}, &VPNPlugin::setForceRouting},
    {"set_rules", {{"rules", &VPNSettings::rules}}, &VPNPlugin::setRules},
  };
  return table;
}

std::shared_ptr<VPNPlugin> VPNPlugin::make(const VPNPorts& ports, Connector connector) {
  return std::shared_ptr<VPNPlugin>(new VPNPlugin(ports, std::move(connector)));
}

VPNPlugin::VPNPlugin(const VPNPorts& ports, Connector connector)
    : ports_(ports),
      connector_(std::move(connector)),
      vpn_(std::make_unique<VPNManager>(*ports.networkExtension, *ports.bundle, *ports.systemLog,
                                        *ports.coreLibrary)),
      xpcService_(*ports.bundle, ports.helper),
      dylib_(ports.bundle->privateFrameworksPath().value_or(std::string()) + "/core.dylib"),
      hasPacketTunnel_(ports.fileSystem->itemExists(
          ports.bundle->builtInPlugInsPath().value_or(std::string()) + "/PacketTunnel.appex")) {
  if (!connector_) {
    connector_ = [this](std::shared_ptr<HelperOwner> owner) {
      return xpcService_.connect(std::move(owner));
    };
  }
}

void VPNPlugin::handleMethodCall(const MethodCall& call, std::unique_ptr<MethodResult> result) {
  for (const Row& row : rows()) {
    if (call.method != row.method) continue;
    if (row.method == "print") {
      auto message = ArgumentMap::read(call.arguments, ArgumentMap::Nulls::absentKeys)
                         .lookup("message");
      ports_.console->writeLine(message.value_or(std::string()));
      result->success();
      return;
    }
    if (!row.keys.empty()) {
      auto arguments = ArgumentMap::read(call.arguments, ArgumentMap::Nulls::absentKeys);
      std::lock_guard lock(settingsMutex_);
      for (const auto& [key, field] : row.keys) settings_.*field = arguments.lookup(key);
      if (row.method == "on") {
        auto useProxy = arguments.lookup("useProxy");
        settings_.useProxy = useProxy.has_value() && !useProxy->empty();
      }
    }
    (this->*row.operation)(result);
    return;
  }
  result->notImplemented();
}

std::shared_ptr<TVXHelperProtocol> VPNPlugin::remote() const {
  std::lock_guard lock(helperMutex_);
  return remote_;
}

void VPNPlugin::setRemote(std::shared_ptr<TVXHelperProtocol> proxy) {
  std::lock_guard lock(helperMutex_);
  remote_ = std::move(proxy);
}

std::optional<bool> VPNPlugin::hasUpdate() const {
  std::lock_guard lock(helperMutex_);
  return hasUpdate_;
}

void VPNPlugin::setHasUpdate(std::optional<bool> value) {
  std::shared_ptr<TVXHelperProtocol> old;
  {
    std::lock_guard lock(helperMutex_);
    hasUpdate_ = value;
    if (value != std::optional<bool>(true) || !remote_) return;
    old = std::move(remote_);
    remote_.reset();
  }
  old->exitHelper();
  auto self = shared_from_this();
  ports_.mainQueue->after(TVXXPC::kReconnectDelaySeconds, [self] { self->reconnectAfterUpdate(); });
}

VPNSettings VPNPlugin::settings() const {
  std::lock_guard lock(settingsMutex_);
  return settings_;
}

std::shared_ptr<TVXHelperProtocol> VPNPlugin::getRemote(
    const std::shared_ptr<MethodResult>& result) {
  if (auto proxy = remote()) return proxy;
  auto connected = connector_(shared_from_this());
  if (!connected.ok()) {
    result->error(std::string(kConnectionErrorCode), connected.error().description());
    return nullptr;
  }
  setRemote(connected.value());
  return connected.value();
}

void VPNPlugin::waitFor(const std::shared_ptr<MethodResult>& result, int seconds,
                        const PendingCall::Callee& callee, PendingCall::Answer onTimeLimit) {
  PendingCall::start(*ports_.mainQueue, seconds, result, callee,
                     onTimeLimit ? std::move(onTimeLimit) : kAnswerAbsent);
}

// ---- Connection operations ----

void VPNPlugin::access(const std::shared_ptr<MethodResult>& result) {
  if (hasPacketTunnel_) {
    waitFor(result, kLimitSeconds, [this](const std::shared_ptr<PendingCall>& pending) {
      vpn_->access([pending](std::optional<SystemError>) { pending->answer(kAnswerAbsent); });
    });
    return;
  }
  auto proxy = getRemote(result);
  if (!proxy) return;
  bool check = false;
  {
    std::lock_guard lock(helperMutex_);
    if (!hasUpdate_) {
      hasUpdate_ = false;
      check = true;
    }
  }
  if (check) {
    std::weak_ptr<VPNPlugin> weak = shared_from_this();
    xpcService_.checkForUpdate(proxy, [weak](std::optional<bool> outcome) {
      if (auto self = weak.lock()) self->setHasUpdate(outcome);
    });
  }
  DynamicLoader* loader = ports_.dynamicLoader;
  waitFor(result, kLimitSeconds, [&](const std::shared_ptr<PendingCall>& pending) {
    proxy->access(dylib_, [pending, loader](bool ok, Text code, Text name) {
      pending->answer([&](MethodResult& r) {
        if (ok) {
          r.success();
          return;
        }
        auto loaderError = loader->pendingError();
        std::string message =
            loaderError ? *loaderError : "Failed to lookup '" + orEmpty(name) + "'";
        r.error(orEmpty(code), std::move(message));
      });
    });
  });
}

void VPNPlugin::init(const std::shared_ptr<MethodResult>& result) {
  const VPNSettings s = settings();
  vpn_->tunnelInit(s.deviceApp.value_or(""), s.deviceName.value_or(""),
                   s.deviceBrand.value_or(""), s.deviceModel.value_or(""),
                   s.deviceOsVersion.value_or(""));
  if (hasPacketTunnel_) {
    result->success();
    return;
  }
  auto proxy = getRemote(result);
  if (!proxy) return;
  waitFor(result, kLimitSeconds, [&](const std::shared_ptr<PendingCall>& pending) {
    proxy->tunnelInit(dylib_, orEmpty(s.deviceApp), orEmpty(s.deviceName), orEmpty(s.deviceBrand),
                      orEmpty(s.deviceModel), orEmpty(s.deviceOsVersion),
                      [pending] { pending->answer(kAnswerAbsent); });
  });
}

void VPNPlugin::getTunnelVersion(const std::shared_ptr<MethodResult>& result) {
  result->success(vpn_->getTunnelVersion());
}

void VPNPlugin::getStatus(const std::shared_ptr<MethodResult>& result) {
  if (!hasPacketTunnel_) {
    result->notImplemented();
    return;
  }
  waitFor(
      result, kStatusLimitSeconds,
      [this](const std::shared_ptr<PendingCall>& pending) {
        vpn_->status([&pending](bool connected) {
          pending->answer([connected](MethodResult& r) { r.success(connected); });
        });
      },
      [](MethodResult& r) { r.success(false); });
}

void VPNPlugin::on(const std::shared_ptr<MethodResult>& result) {
  const VPNSettings s = settings();
  if (hasPacketTunnel_) {
    waitFor(result, kLimitSeconds, [&](const std::shared_ptr<PendingCall>& pending) {
      vpn_->start(s.tlsMode,
                  [pending](std::optional<SystemError>) { pending->answer(kAnswerAbsent); });
    });
    return;
  }
  auto proxy = getRemote(result);
  if (!proxy) return;
  std::uint64_t offs;
  {
    std::lock_guard lock(onMutex_);
    offs = offs_;
  }
  waitFor(result, kLimitSeconds, [&](const std::shared_ptr<PendingCall>& pending) {
    std::weak_ptr<VPNPlugin> weak = shared_from_this();
    proxy->iosOn(dylib_, s.tlsMode.value_or("0"), orEmpty(s.dnsMode), s.useProxy,
                 [pending, weak, offs] {
                   pending->answer([&weak, offs](MethodResult& r) {
                     // Only a reply within the limit records the tunnel as on.
                     if (auto self = weak.lock()) self->markOn(offs);
                     r.success();
                   });
                 });
  });
}

void VPNPlugin::markOff() {
  std::lock_guard lock(onMutex_);
  ++offs_;
  vpnOn_ = false;
}

void VPNPlugin::markOn(std::uint64_t offs) {
  std::lock_guard lock(onMutex_);
  if (offs_ == offs) vpnOn_ = true;
}

void VPNPlugin::off(const std::shared_ptr<MethodResult>& result) {
  markOff();
  if (hasPacketTunnel_) {
    waitFor(result, kLimitSeconds, [this](const std::shared_ptr<PendingCall>& pending) {
      vpn_->stop([pending](std::optional<SystemError>) { pending->answer(kAnswerAbsent); });
    });
    return;
  }
  auto proxy = getRemote(result);
  if (!proxy) return;
  waitFor(result, kLimitSeconds, [&](const std::shared_ptr<PendingCall>& pending) {
    proxy->iosOff(dylib_, [pending] { pending->answer(kAnswerAbsent); });
  });
}

namespace {

// Stands in for a channel result where the answer is a signal: any answer releases `done`.
class SignallingResult : public MethodResult {
 public:
  explicit SignallingResult(std::shared_ptr<std::counting_semaphore<>> done)
      : done_(std::move(done)) {}

 protected:
  void onSuccess(std::optional<Value>) override { done_->release(); }
  void onError(ChannelError) override { done_->release(); }
  void onNotImplemented() override { done_->release(); }

 private:
  std::shared_ptr<std::counting_semaphore<>> done_;
};

}  // namespace

void VPNPlugin::stopAtTermination(std::shared_ptr<std::counting_semaphore<>> done) {
  markOff();
  auto proxy = remote();
  if (!proxy) {
    auto connected = connector_(shared_from_this());
    if (!connected.ok()) {
      done->release();
      return;
    }
    proxy = connected.value();
    setRemote(proxy);
  }
  // The reply may come after the waiter has given up, so the signal holds the semaphore.
  auto signal = std::make_shared<SignallingResult>(std::move(done));
  waitFor(signal, kLimitSeconds, [&](const std::shared_ptr<PendingCall>& pending) {
    proxy->iosOff(dylib_, [pending] { pending->answer(kAnswerAbsent); });
  });
}

void VPNPlugin::reconnectAfterUpdate() {
  if (!remote()) {
    auto connected = connector_(shared_from_this());
    if (!connected.ok()) {
      ports_.console->writeLine(std::string(kReconnectErrorPrefix) +
                                connected.error().description());
    } else {
      setRemote(connected.value());
    }
  }
  auto proxy = remote();
  if (!proxy) return;
  std::weak_ptr<VPNPlugin> weak = shared_from_this();
  proxy->access(dylib_, [weak, proxy](bool, Text, Text) {
    if (auto self = weak.lock()) self->restoreHelperState(proxy);
  });
}

void VPNPlugin::restoreHelperState(const std::shared_ptr<TVXHelperProtocol>& proxy) {
  const VPNSettings s = settings();
  const auto ignore = [] {};
  proxy->tunnelInit(dylib_, orEmpty(s.deviceApp), orEmpty(s.deviceName), orEmpty(s.deviceBrand),
                    orEmpty(s.deviceModel), orEmpty(s.deviceOsVersion), ignore);
  if (s.app && s.uid && s.token && s.device && s.version) {
    proxy->setToken(dylib_, *s.app, *s.uid, *s.token, *s.device, *s.version, ignore);
  }
  if (s.ip && s.port && s.hive) {
    proxy->setHive(dylib_, *s.ip, *s.port, *s.hive, s.dnsProtocol.value_or("tls"),
                   s.uploadSpeedLimit.value_or("6400"), s.downloadSpeedLimit.value_or("0"),
                   s.ipv6Enable.value_or("off"), ignore);
  }
  proxy->setForce(dylib_, s.state.value_or("on"), ignore);
  if (s.rules) proxy->setRule(dylib_, *s.rules, ignore);
  if (vpnOn_) proxy->iosOn(dylib_, s.tlsMode.value_or("0"), orEmpty(s.dnsMode), s.useProxy, ignore);
}

// ---- Configuration operations ----

void VPNPlugin::tunnelProperty(const std::shared_ptr<MethodResult>& result) {
  result->success(vpn_->tunnelProperty(settings().property.value_or(std::string())));
}

void VPNPlugin::setHive(const std::shared_ptr<MethodResult>& result) {
  const VPNSettings s = settings();
  if (!s.ip || !s.port || !s.hive) {
    result->success();
    return;
  }
  if (hasPacketTunnel_) {
    waitFor(result, kLimitSeconds, [&](const std::shared_ptr<PendingCall>& pending) {
      vpn_->setHive(s.ip, s.port, s.hive, s.dnsProtocol, s.uploadSpeedLimit, s.downloadSpeedLimit,
                    s.ipv6Enable,
                    [pending](std::optional<SystemError>) { pending->answer(kAnswerAbsent); });
    });
    return;
  }
  auto proxy = getRemote(result);
  if (!proxy) return;
  waitFor(result, kLimitSeconds, [&](const std::shared_ptr<PendingCall>& pending) {
    proxy->setHive(dylib_, *s.ip, *s.port, *s.hive, s.dnsProtocol.value_or("tls"),
                   s.uploadSpeedLimit.value_or("6400"), s.downloadSpeedLimit.value_or("0"),
                   s.ipv6Enable.value_or("off"), [pending] { pending->answer(kAnswerAbsent); });
  });
}

void VPNPlugin::setToken(const std::shared_ptr<MethodResult>& result) {
  const VPNSettings s = settings();
  if (!s.app || !s.uid || !s.token || !s.device || !s.version) {
    result->success();
    return;
  }
  if (hasPacketTunnel_) {
    waitFor(result, kLimitSeconds, [&](const std::shared_ptr<PendingCall>& pending) {
      vpn_->setToken(s.app, s.uid, s.token, s.device, s.version,
                     [pending](std::optional<SystemError>) { pending->answer(kAnswerAbsent); });
    });
    return;
  }
  auto proxy = getRemote(result);
  if (!proxy) return;
  waitFor(result, kLimitSeconds, [&](const std::shared_ptr<PendingCall>& pending) {
    proxy->setToken(dylib_, *s.app, *s.uid, *s.token, *s.device, *s.version,
                    [pending] { pending->answer(kAnswerAbsent); });
  });
}

void VPNPlugin::setForceRouting(const std::shared_ptr<MethodResult>& result) {
  const VPNSettings s = settings();
  if (!s.state) {
    result->success();
    return;
  }
  if (hasPacketTunnel_) {
    waitFor(result, kLimitSeconds, [&](const std::shared_ptr<PendingCall>& pending) {
      vpn_->setForce(s.state,
                     [pending](std::optional<SystemError>) { pending->answer(kAnswerAbsent); });
    });
    return;
  }
  auto proxy = getRemote(result);
  if (!proxy) return;
  waitFor(result, kLimitSeconds, [&](const std::shared_ptr<PendingCall>& pending) {
    proxy->setForce(dylib_, *s.state, [pending] { pending->answer(kAnswerAbsent); });
  });
}

void VPNPlugin::setRules(const std::shared_ptr<MethodResult>& result) {
  const VPNSettings s = settings();
  if (!s.rules) {
    result->success();
    return;
  }
  if (hasPacketTunnel_) {
    waitFor(result, kLimitSeconds, [&](const std::shared_ptr<PendingCall>& pending) {
      vpn_->setRule(s.rules,
                    [pending](std::optional<SystemError>) { pending->answer(kAnswerAbsent); });
    });
    return;
  }
  auto proxy = getRemote(result);
  if (!proxy) return;
  waitFor(result, kLimitSeconds, [&](const std::shared_ptr<PendingCall>& pending) {
    proxy->setRule(dylib_, *s.rules, [pending] { pending->answer(kAnswerAbsent); });
  });
}

}  // namespace tvx
