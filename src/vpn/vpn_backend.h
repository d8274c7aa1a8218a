#pragma once

#include <memory>

#include "channel/pending_call.h"
#include "vpn/vpn_settings.h"

namespace tvx {

// What the VPN bridge's operations do in one of the two modes, chosen once when the bridge is
// made: PacketTunnelBackend drives the tunnel manager, HelperBackend the privileged helper.
//
// The bridge keeps the dispatch, the settings and the answer-once rules. It hands each operation
// the settings as the call has left them (valid for the operation's own run only: it copies what
// it sends) and the call's PendingCall; the operation answers only through that pending call, at
// once or from its callee's completion on whatever thread that runs, and says whether the bridge
// is to start the call's time limit. The bridge has checked the required settings of the four
// setting operations before.
//
// Called on the main thread.
class VPNBackend {
 public:
  // Whether an operation waits for its callee (the bridge starts the time limit) or has
  // answered already (no time limit runs).
  enum class Started { waiting, answered };
  using Pending = std::shared_ptr<PendingCall>;
  using Operation = Started (VPNBackend::*)(const VPNSettings& settings, const Pending& call);

  virtual ~VPNBackend() = default;

  virtual Started access(const VPNSettings& settings, const Pending& call) = 0;
  // After the core library in this process has been initialised.
  virtual Started init(const VPNSettings& settings, const Pending& call) = 0;
  virtual Started status(const VPNSettings& settings, const Pending& call) = 0;
  virtual Started on(const VPNSettings& settings, const Pending& call) = 0;
  virtual Started off(const VPNSettings& settings, const Pending& call) = 0;
  virtual Started setHive(const VPNSettings& settings, const Pending& call) = 0;
  virtual Started setToken(const VPNSettings& settings, const Pending& call) = 0;
  virtual Started setForce(const VPNSettings& settings, const Pending& call) = 0;
  virtual Started setRule(const VPNSettings& settings, const Pending& call) = 0;

 protected:
  // The answer of a call that succeeded without a value.
  static void answerAbsent(MethodResult& result) { result.success(); }
};

}  // namespace tvx
