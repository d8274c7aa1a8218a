/*
 * Gives each helper operation a typed method that forwards to `call`, instantiated with that
 * operation's row of the table. The completion goes first, followed by the arguments in exactly
 * the row's order. Neighbouring arguments are mostly strings, so swapping two of them still
 * compiles and sends the values under the wrong meaning; a change to a row must be matched here.
 */
#include "helper/helper_proxy.h"

#include <utility>

namespace tvx {

namespace ops = helper_operations;

// The handler sits behind a shared pointer to const, so copies of that pointer refer to one
// unchanging handler.
HelperProxy::HelperProxy(std::shared_ptr<XpcRemoteObject> remote, XpcErrorHandler errorHandler)
    : remote_(std::move(remote)),
      errorHandler_(std::make_shared<const XpcErrorHandler>(std::move(errorHandler))) {}

void HelperProxy::exitHelper() {
  // No completion, because this row is declared NoReply: the daemon never answers it.
  call<ops::ExitHelper>(nullptr);
}

void HelperProxy::getVersionWithCompletion(VersionReply completion) {
  call<ops::GetVersionWithCompletion>(std::move(completion));
}

void HelperProxy::access(const std::string& path, AccessReply completion) {
  call<ops::Access>(std::move(completion), path);
}

void HelperProxy::tunnelInit(const std::string& path, const std::string& deviceApp,
                             const std::string& deviceName, const std::string& deviceBrand,
                             const std::string& deviceModel, const std::string& deviceOsVersion,
                             Done completion) {
  // The completion carries no values, yet its row still has a reply, Values<>, which tells that
  // the daemon has finished.
  call<ops::TunnelInit>(std::move(completion), path, deviceApp, deviceName, deviceBrand,
                        deviceModel, deviceOsVersion);
}

void HelperProxy::getTunnelVersion(const std::string& path, TextReply completion) {
  call<ops::GetTunnelVersion>(std::move(completion), path);
}

void HelperProxy::iosOn(const std::string& path, const std::string& tlsMode,
                        const std::string& dnsMode, bool useProxy, Done completion) {
  call<ops::IosOn>(std::move(completion), path, tlsMode, dnsMode, useProxy);
}

void HelperProxy::iosOff(const std::string& path, Done completion) {
  call<ops::IosOff>(std::move(completion), path);
}

void HelperProxy::setHive(const std::string& path, const std::string& ip, const std::string& port,
                          const std::string& hive, const std::string& dnsProtocol,
                          const std::string& uploadSpeedLimit,
                          const std::string& downloadSpeedLimit, const std::string& ipv6Enable,
                          Done completion) {
  // The port and both speed limits travel as text, as the row declares them.
  call<ops::SetHive>(std::move(completion), path, ip, port, hive, dnsProtocol, uploadSpeedLimit,
                     downloadSpeedLimit, ipv6Enable);
}

void HelperProxy::setToken(const std::string& path, const std::string& app, const std::string& uid,
                           const std::string& token, const std::string& device,
                           const std::string& version, Done completion) {
  // The row marks the third and fourth arguments as SecretText, so uid and token must stay in
  // those positions to be kept out of the daemon's journal.
  call<ops::SetToken>(std::move(completion), path, app, uid, token, device, version);
}

void HelperProxy::setForce(const std::string& path, const std::string& state, Done completion) {
  call<ops::SetForce>(std::move(completion), path, state);
}

void HelperProxy::setRule(const std::string& path, const std::string& rules, Done completion) {
  call<ops::SetRule>(std::move(completion), path, rules);
}

void HelperProxy::inAppUpdateWithPath(const std::string& installerPath, std::int32_t processID,
                                      UpdateReply reply) {
  // The leading path here is the installer's, not the core library's. A null in the reply means
  // success.
  call<ops::InAppUpdateWithPath>(std::move(reply), installerPath, processID);
}

}  // namespace tvx
