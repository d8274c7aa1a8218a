#include "vpn/vpn_plugin.h"

#include <array>
#include <cstddef>
#include <string>
#include <utility>

#include "channel/argument_map.h"
#include "channel/vpn_channel_contract.h"
#include "helper/install_helper.h"
#include "helper/xpc_error.h"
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
  void onSuccess(const std::optional<Value>&) override { done_->signal(); }
  void onError(ChannelError) override { done_->signal(); }
  void onNotImplemented() override { done_->signal(); }

 private:
  std::shared_ptr<Semaphore> done_;
};

}  // namespace

// One method of the channel: its name, the argument keys with the fields they set, and its
// operation; for the operations that wait, the backend's operation, the time limit with its
// answer, and the settings without which nothing is sent. Rows are compared in table order,
// which is the contract's (vpn_channel_contract.h); all but the fields and the operations come
// from the contract.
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

namespace {

static_assert(VPNPlugin::kChannelName == vpn_channel::kName);
static_assert(HelperBackend::kConnectionErrorCode == vpn_channel::kConnectionError);
static_assert(
    vpn_channel::kInstallationRefusedMessage.substr(0, XPCError::kInstallationPrefix.size()) ==
        XPCError::kInstallationPrefix &&
    vpn_channel::kInstallationRefusedMessage.substr(XPCError::kInstallationPrefix.size()) ==
        HelperInstallation::kLoadingReferenceFailed);

// What the contract says the helper gets for an absent value is what the helper mode sends.
constexpr bool helperDefaultIs(const MethodContract& method, std::string_view key,
                               std::string_view value) {
  // By name rather than through key(): a pointer compared with null is not a constant
  // expression to every compiler when the undefined-behaviour sanitizer instruments it.
  for (const KeyContract& k : method.keys) {
    if (k.name == key) return k.helperDefault == value;
  }
  return false;
}
static_assert(helperDefaultIs(vpn_channel::kOn, vpn_channel::keys::kOn[0].name,
                              TunnelSettings::kDefaultTlsMode));
static_assert(helperDefaultIs(vpn_channel::kSetHive, vpn_channel::keys::kSetHive[3].name,
                              TunnelSettings::kDefaultDnsProtocol));
static_assert(helperDefaultIs(vpn_channel::kSetHive, vpn_channel::keys::kSetHive[4].name,
                              TunnelSettings::kDefaultUploadSpeedLimit));
static_assert(helperDefaultIs(vpn_channel::kSetHive, vpn_channel::keys::kSetHive[5].name,
                              TunnelSettings::kDefaultDownloadSpeedLimit));
static_assert(helperDefaultIs(vpn_channel::kSetHive, vpn_channel::keys::kSetHive[6].name,
                              TunnelSettings::kDefaultIpv6Enable));
static_assert(helperDefaultIs(vpn_channel::kSetForceRouting,
                              vpn_channel::keys::kSetForceRouting[0].name,
                              HelperBackend::kRestoredState));

// Where the bridge keeps the value of one key of a method: a text field, the flag of the
// flag rule (KeyContract::Rule::flag), or nowhere (the operation reads the call itself).
struct Field {
  Field(VPNSettings::Text VPNSettings::*text) : text(text) {}  // NOLINT: implicit
  Field(bool VPNSettings::*flag) : flag(flag) {}               // NOLINT: implicit
  Field(std::nullptr_t) {}                                     // NOLINT: implicit

  VPNSettings::Text VPNSettings::*text = nullptr;
  bool VPNSettings::*flag = nullptr;
};

// What a row takes from the contract of its method.
struct Derived {
  std::string_view method;
  std::vector<std::pair<std::string, Text VPNSettings::*>> keys;
  std::vector<Text VPNSettings::*> required;
  int limitSeconds = VPNPlugin::kLimitSeconds;
  void (*onTimeLimit)(MethodResult&) = answerAbsent;
  std::string_view flagKey;
};

// The part of the row of `contract` that the contract gives, with the bridge's `fields` for its
// keys, in the order of the keys.
template <const MethodContract& contract, typename... Fields>
Derived derive(Fields... given) {
  static_assert(sizeof...(Fields) == contract.keys.size(), "one field for each key");
  const Field fields[] = {Field(given)..., Field(nullptr)};
  Derived row;
  row.method = contract.name;
  for (std::size_t i = 0; i < contract.keys.size(); ++i) {
    const KeyContract& key = contract.keys[i];
    if (key.rule == KeyContract::Rule::flag) {
      row.flagKey = key.name;
    } else if (fields[i].text != nullptr) {
      row.keys.emplace_back(std::string(key.name), fields[i].text);
      if (key.required) row.required.push_back(fields[i].text);
    }
  }
  if (contract.atLimit != MethodContract::LimitAnswer::none) {
    row.limitSeconds = contract.limitSeconds;
    row.onTimeLimit =
        contract.atLimit == MethodContract::LimitAnswer::falseValue ? answerFalse : answerAbsent;
  }
  return row;
}

}  // namespace

const std::vector<VPNPlugin::Row>& VPNPlugin::rows() {
  using S = VPNSettings;
  using B = VPNBackend;
  using P = VPNPlugin;
  namespace c = vpn_channel;
  auto row = [](Derived d, Operation operation, VPNBackend::Operation backend) {
    return Row{d.method,       std::move(d.keys), operation, backend, std::move(d.required),
               d.limitSeconds, d.onTimeLimit,     d.flagKey};
  };
  static const std::vector<Row> table = [&] {
    auto rows = std::to_array<Row>({
        row(derive<c::kPrint>(nullptr), &P::print, nullptr),
        row(derive<c::kAccess>(), &P::wait, &B::access),
        row(derive<c::kInit>(&S::deviceApp, &S::deviceName, &S::deviceBrand, &S::deviceModel,
                             &S::deviceOsVersion),
            &P::init, &B::init),
        row(derive<c::kGetTunnelVersion>(), &P::getTunnelVersion, nullptr),
        row(derive<c::kGetStatus>(), &P::wait, &B::status),
        row(derive<c::kOn>(&S::tlsMode, &S::dnsMode, &S::useProxy), &P::wait, &B::on),
        row(derive<c::kOff>(), &P::wait, &B::off),
        row(derive<c::kTunnelProperty>(&S::property), &P::tunnelProperty, nullptr),
        row(derive<c::kSetHive>(&S::ip, &S::port, &S::hive, &S::dnsProtocol, &S::uploadSpeedLimit,
                                &S::downloadSpeedLimit, &S::ipv6Enable),
            &P::wait, &B::setHive),
        row(derive<c::kSetToken>(&S::app, &S::uid, &S::token, &S::device, &S::version), &P::wait,
            &B::setToken),
        row(derive<c::kSetForceRouting>(&S::state), &P::wait, &B::setForce),
        row(derive<c::kSetRules>(&S::rules), &P::wait, &B::setRule),
    });
    static_assert(std::tuple_size_v<decltype(rows)> == c::kMethods.size(), "every method once");
    return std::vector<Row>(rows.begin(), rows.end());
  }();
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
        for (const auto& [key, field] : row.keys) {
          if (const std::string* text = arguments.text(key)) {
            settings.*field = *text;
          } else {
            settings.*field = std::nullopt;
          }
        }
        if (!row.flagKey.empty()) {
          const std::string* flag = arguments.text(row.flagKey);
          settings.useProxy = flag != nullptr && !flag->empty();
        }
      });
    }
    (this->*row.operation)(row, call, std::move(result));
    return;
  }
  result->notImplemented();
}

void VPNPlugin::print(const Row&, const MethodCall& call, std::unique_ptr<MethodResult> result) {
  auto message = ArgumentMap::read(call.arguments, ArgumentMap::Nulls::absentKeys)
                     .lookup(vpn_channel::kPrint.keys[0].name);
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
  auto pending = PendingCall::make(std::move(result));
  (backend_.get()->*row.backend)(settings, pending);
  PendingCall::answerAfter(std::move(pending), mainQueue_, row.limitSeconds, row.onTimeLimit);
}

void VPNPlugin::stopAtTermination(std::shared_ptr<Semaphore> done) {
  // The reply may come after the waiter has given up, so the signal holds the semaphore.
  auto pending = PendingCall::make(std::make_unique<SignallingResult>(std::move(done)));
  backend_->stopAtTermination(pending);
  PendingCall::answerAfter(std::move(pending), mainQueue_, kLimitSeconds, answerAbsent);
}

}  // namespace tvx
