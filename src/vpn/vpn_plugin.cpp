#include "vpn/vpn_plugin.h"

#include <string>
#include <utility>

#include "channel/argument_map.h"
#include "vpn/packet_tunnel_backend.h"

namespace tvx {

namespace {

using Text = VPNSettings::Text;
constexpr auto answerAbsent = &VPNBackend::answerAbsent;

void answerFalse(MethodResult& result) {
  result.success(false);
}

// Stands in for a channel result where the answer is a signal: any answer releases `done`.
class SignallingResult : public MethodResult {
 public:
  explicit SignallingResult(std::shared_ptr<Semaphore> done) : done_(std::move(done)) {}

 protected:
  void onSuccess(std::optional<Value>) override { done_->signal(); }
  void onError(ChannelError) override { done_->signal(); }
  void onNotImplemented() override { done_->signal(); }

 private:
  std::shared_ptr<Semaphore> done_;
};

}  // namespace

// One method of the channel: its name, the argument keys with the fields they set, and its
// operation; for the operations that wait, the backend's operation, the time limit with its
// answer, and the settings without which nothing is sent. Rows are compared in table order.
struct VPNPlugin::Row {
  std::string_view method;
  std::vector<std::pair<std::string, Text VPNSettings::*>> keys;
  Operation operation;
  VPNBackend::Operation backend = nullptr;
  std::vector<Text VPNSettings::*> required = {};
  int limitSeconds = kLimitSeconds;
  void (*onTimeLimit)(MethodResult&) = answerAbsent;
  // A key read by the rule of "useProxy": true for a text of at least one character.
  std::string_view flagKey = {};
};

const std::vector<VPNPlugin::Row>& VPNPlugin::rows() {
  using S = VPNSettings;
  using B = VPNBackend;
  static const std::vector<Row> table = {
      {"print", {}, &VPNPlugin::print},
      {"access", {}, &VPNPlugin::wait, &B::access},
      {"init",
       {{"app", &S::deviceApp},
        {"device_name", &S::deviceName},
        {"device_brand", &S::deviceBrand},
        {"device_model", &S::deviceModel},
        {"device_os_version", &S::deviceOsVersion}},
       &VPNPlugin::init,
       &B::init},
      {"get_tunnel_version", {}, &VPNPlugin::getTunnelVersion},
      {"get_status", {}, &VPNPlugin::wait, &B::status, {}, kStatusLimitSeconds, answerFalse},
      {"on",
       {{"tlsMode", &S::tlsMode}, {"dnsMode", &S::dnsMode}},
       &VPNPlugin::wait,
       &B::on,
       {},
       kLimitSeconds,
       answerAbsent,
       "useProxy"},
      {"off", {}, &VPNPlugin::wait, &B::off},
      {"tunnel_property", {{"key", &S::property}}, &VPNPlugin::tunnelProperty},
      {"set_hive",
       {{"ip", &S::ip},
        {"port", &S::port},
        {"hive", &S::hive},
        {"dnsProtocol", &S::dnsProtocol},
        {"uploadSpeedLimit", &S::uploadSpeedLimit},
        {"downloadSpeedLimit", &S::downloadSpeedLimit},
        {"ipv6Enable", &S::ipv6Enable}},
       &VPNPlugin::wait,
       &B::setHive,
       {&S::ip, &S::port, &S::hive}},
      {"set_token",
       {{"app", &S::app},
        {"uid", &S::uid},
        {"token", &S::token},
        {"device", &S::device},
        {"version", &S::version}},
       &VPNPlugin::wait,
       &B::setToken,
       {&S::app, &S::uid, &S::token, &S::device, &S::version}},
      {"set_force_routing", {{"state", &S::state}}, &VPNPlugin::wait, &B::setForce, {&S::state}},
      {"set_rules", {{"rules", &S::rules}}, &VPNPlugin::wait, &B::setRule, {&S::rules}},
  };
  return table;
}

std::shared_ptr<VPNPlugin> VPNPlugin::make(const VPNPorts& ports, Connector connector) {
  return std::shared_ptr<VPNPlugin>(new VPNPlugin(ports, std::move(connector)));
}

VPNPlugin::VPNPlugin(const VPNPorts& ports, Connector connector)
    : mainQueue_(*ports.mainQueue),
      console_(*ports.console),
      settings_(std::make_shared<VPNSettingsStore>()),
      vpn_(std::make_unique<VPNManager>(*ports.networkExtension, *ports.bundle, *ports.systemLog,
                                        *ports.coreLibrary)),
      hasPacketTunnel_(ports.fileSystem->itemExists(
          ports.bundle->builtInPlugInsPath().value_or(std::string()) + "/PacketTunnel.appex")) {
  if (hasPacketTunnel_) {
    backend_ = std::make_shared<PacketTunnelBackend>(*vpn_);
    return;
  }
  backend_ = HelperBackend::make(
      {ports.mainQueue, ports.console, ports.dynamicLoader}, TVXXPC(*ports.bundle, ports.helper),
      ports.bundle->privateFrameworksPath().value_or(std::string()) + "/core.dylib", settings_,
      std::move(connector));
}

void VPNPlugin::handleMethodCall(const MethodCall& call, std::unique_ptr<MethodResult> result) {
  for (const Row& row : rows()) {
    if (call.method != row.method) continue;
    if (!row.keys.empty()) {
      // Every field of the row is assigned, absent where the call has no text for it.
      auto arguments = ArgumentMap::read(call.arguments, ArgumentMap::Nulls::absentKeys);
      settings_->change([&](VPNSettings& settings) {
        for (const auto& [key, field] : row.keys) settings.*field = arguments.lookup(key);
        if (!row.flagKey.empty()) {
          auto flag = arguments.lookup(std::string(row.flagKey));
          settings.useProxy = flag.has_value() && !flag->empty();
        }
      });
    }
    (this->*row.operation)(row, call, std::move(result));
    return;
  }
  result->notImplemented();
}

void VPNPlugin::print(const Row&, const MethodCall& call, std::unique_ptr<MethodResult> result) {
  auto message =
      ArgumentMap::read(call.arguments, ArgumentMap::Nulls::absentKeys).lookup("message");
  console_.writeLine(message.value_or(std::string()));
  result->success();
}

void VPNPlugin::getTunnelVersion(const Row&, const MethodCall&,
                                 std::unique_ptr<MethodResult> result) {
  result->success(vpn_->getTunnelVersion());
}

void VPNPlugin::tunnelProperty(const Row&, const MethodCall&,
                               std::unique_ptr<MethodResult> result) {
  result->success(vpn_->tunnelProperty(settings_->current().property.value_or(std::string())));
}

void VPNPlugin::init(const Row& row, const MethodCall& call, std::unique_ptr<MethodResult> result) {
  const VPNSettings& s = settings_->current();
  vpn_->tunnelInit(s.deviceApp.value_or(""), s.deviceName.value_or(""), s.deviceBrand.value_or(""),
                   s.deviceModel.value_or(""), s.deviceOsVersion.value_or(""));
  wait(row, call, std::move(result));
}

void VPNPlugin::wait(const Row& row, const MethodCall&, std::unique_ptr<MethodResult> result) {
  const VPNSettings& settings = settings_->current();
  for (auto field : row.required) {
    if (!(settings.*field)) {
      result->success();
      return;
    }
  }
  auto pending = std::make_shared<PendingCall>(std::move(result));
  (backend_.get()->*row.backend)(settings, pending);
  PendingCall::answerAfter(pending, mainQueue_, row.limitSeconds, row.onTimeLimit);
}

void VPNPlugin::stopAtTermination(std::shared_ptr<Semaphore> done) {
  // The reply may come after the waiter has given up, so the signal holds the semaphore.
  auto pending = std::make_shared<PendingCall>(std::make_unique<SignallingResult>(std::move(done)));
  backend_->stopAtTermination(pending);
  PendingCall::answerAfter(pending, mainQueue_, kLimitSeconds, answerAbsent);
}

}  // namespace tvx
