#include "vpn/packet_tunnel_backend.h"

namespace tvx {

VPNManager::Completion PacketTunnelBackend::answersAbsent(const Pending& call) {
  return [call](std::optional<SystemError>) { call->answer(answerAbsent); };
}

void PacketTunnelBackend::access(const VPNSettings&, const Pending& call) {
  vpn_.access(answersAbsent(call));
}

void PacketTunnelBackend::init(const VPNSettings&, const Pending& call) {
  call->answer(answerAbsent);
}

void PacketTunnelBackend::status(const VPNSettings&, const Pending& call) {
  // Completes inside the call, which then gets no time limit.
  vpn_.status([&call](bool connected) {
    call->answer([connected](MethodResult& result) { result.success(connected); });
  });
}

void PacketTunnelBackend::on(const VPNSettings& settings, const Pending& call) {
  // An absent TLS mode passes as absent: the manager keeps its own, or its default.
  vpn_.start(settings.tlsMode, answersAbsent(call));
}

void PacketTunnelBackend::off(const VPNSettings&, const Pending& call) {
  vpn_.stop(answersAbsent(call));
}

// The four settings go as given, absent ones absent: the manager fills its defaults at start.

void PacketTunnelBackend::setHive(const VPNSettings& s, const Pending& call) {
  vpn_.setHive(s.ip, s.port, s.hive, s.dnsProtocol, s.uploadSpeedLimit, s.downloadSpeedLimit,
               s.ipv6Enable, answersAbsent(call));
}

void PacketTunnelBackend::setToken(const VPNSettings& s, const Pending& call) {
  vpn_.setToken(s.app, s.uid, s.token, s.device, s.version, answersAbsent(call));
}

void PacketTunnelBackend::setForce(const VPNSettings& s, const Pending& call) {
  vpn_.setForce(s.state, answersAbsent(call));
}

void PacketTunnelBackend::setRule(const VPNSettings& s, const Pending& call) {
  vpn_.setRule(s.rules, answersAbsent(call));
}

void PacketTunnelBackend::stopAtTermination(const Pending& call) {
  call->answer(answerAbsent);
}

}  // namespace tvx
