#pragma once

#include "tunnel/vpn_manager.h"
#include "vpn/vpn_backend.h"

namespace tvx {

// Packet-tunnel mode of the VPN bridge: every operation goes to the tunnel manager, whose
// completions answer absent whatever error they carry ("get_status" answers the connected
// flag). "init" answers at once: the core library has been initialised in this process already.
// The manager outlives the backend.
class PacketTunnelBackend : public VPNBackend {
 public:
  explicit PacketTunnelBackend(VPNManager& vpn) : vpn_(vpn) {}

  void access(const VPNSettings& settings, const Pending& call) override;
  void init(const VPNSettings& settings, const Pending& call) override;
  void status(const VPNSettings& settings, const Pending& call) override;
  void on(const VPNSettings& settings, const Pending& call) override;
  void off(const VPNSettings& settings, const Pending& call) override;
  void setHive(const VPNSettings& settings, const Pending& call) override;
  void setToken(const VPNSettings& settings, const Pending& call) override;
  void setForce(const VPNSettings& settings, const Pending& call) override;
  void setRule(const VPNSettings& settings, const Pending& call) override;
  // The packet tunnel is the system's: quitting leaves it as it is.
  void stopAtTermination(const Pending& call) override;

 private:
  // A tunnel manager completion that answers `call` absent, whatever the error.
  static VPNManager::Completion answersAbsent(const Pending& call);

  VPNManager& vpn_;
};

}  // namespace tvx
