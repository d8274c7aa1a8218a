#include "vpn/packet_tunnel_backend.h"

namespace tvx {

VPNManager::Completion PacketTunnelBackend::answersAbsent(const Pending& call) {
  return [call](std::optional<SystemError>) { call->answer(answerAbsent); };
}

VPNBackend::Started PacketTunnelBackend::access(const VPNSettings&, const Pending& call) {
  vpn_.access(answersAbsent(call));
  return Started::waiting;
}

VPNBackend::Started PacketTunnelBackend::init(const VPNSettings&, const Pending& call) {
  call->answer(answerAbsent);
  return Started::answered;
}

VPNBackend::Started PacketTunnelBackend::status(const VPNSettings&, const Pending& call) {
  // Completes inside the call; the time limit then finds the call answered.
  vpn_.status([&call](bool connected) {
    call->answer([connected](MethodResult& result) { result.success(connected); });
  });
  return Started::waiting;
}

VPNBackend::Started PacketTunnelBackend::on(const VPNSettings& settings, const Pending& call) {
  // An absent TLS mode passes as absent: the manager keeps its own, or its default.
  vpn_.start(settings.tlsMode, answersAbsent(call));
  return Started::waiting;
}

VPNBackend::Started PacketTunnelBackend::off(const VPNSettings&, const Pending& call) {
  vpn_.stop(answersAbsent(call));
  return Started::waiting;
}

// The four settings go as given, absent ones absent: the manager fills its defaults at start.

VPNBackend::Started PacketTunnelBackend::setHive(const VPNSettings& s, const Pending& call) {
  vpn_.setHive(s.ip, s.port, s.hive, s.dnsProtocol, s.uploadSpeedLimit, s.downloadSpeedLimit,
               s.ipv6Enable, answersAbsent(call));
  return Started::waiting;
}

VPNBackend::Started PacketTunnelBackend::setToken(const VPNSettings& s, const Pending& call) {
  vpn_.setToken(s.app, s.uid, s.token, s.device, s.version, answersAbsent(call));
  return Started::waiting;
}

VPNBackend::Started PacketTunnelBackend::setForce(const VPNSettings& s, const Pending& call) {
  vpn_.setForce(s.state, answersAbsent(call));
  return Started::waiting;
}

VPNBackend::Started PacketTunnelBackend::setRule(const VPNSettings& s, const Pending& call) {
  vpn_.setRule(s.rules, answersAbsent(call));
  return Started::waiting;
}

}  // namespace tvx
