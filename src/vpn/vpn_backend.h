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
// once or from its callee's completion on whatever thread that runs. The bridge then starts the
// call's time limit, which a call answered at once does not get. The bridge has checked the
// required settings of the four setting operations before.
//
// Called on the main thread.
class VPNBackend {
 public:
  using Pending = PendingCall::Ref;
  using Operation = void (VPNBackend::*)(const VPNSettings& settings, const Pending& call);

  virtual ~VPNBackend() = default;

  virtual void access(const VPNSettings& settings, const Pending& call) = 0;
  // After the core library in this process has been initialised.
  virtual void init(const VPNSettings& settings, const Pending& call) = 0;
  virtual void status(const VPNSettings& settings, const Pending& call) = 0;
  virtual void on(const VPNSettings& settings, const Pending& call) = 0;
  virtual void off(const VPNSettings& settings, const Pending& call) = 0;
  virtual void setHive(const VPNSettings& settings, const Pending& call) = 0;
  virtual void setToken(const VPNSettings& settings, const Pending& call) = 0;
  virtual void setForce(const VPNSettings& settings, const Pending& call) = 0;
  virtual void setRule(const VPNSettings& settings, const Pending& call) = 0;

  // At quit, the tunnel's share of the application's end: `call` is answered once that is done
  // (the bridge gives it a time limit), or at once when there is nothing to do.
  virtual void stopAtTermination(const Pending& call) = 0;

  // The answer of a call that succeeded without a value.
  static void answerAbsent(MethodResult& result) { result.success(); }
};

}  // namespace tvx
