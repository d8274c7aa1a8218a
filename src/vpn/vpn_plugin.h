#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "channel/method_call_delegate.h"
#include "channel/plugin_registrar.h"
#include "platform/semaphore.h"
#include "tunnel/vpn_manager.h"
#include "vpn/helper_backend.h"
#include "vpn/vpn_backend.h"
#include "vpn/vpn_ports.h"
#include "vpn/vpn_settings_store.h"

namespace tvx {

// The VPN bridge: the one handler of the channel "com.tarvenix.app/vpn". Keeps the settings the
// UI layer has given, chooses the mode once, at construction (the packet tunnel when the bundle
// carries PacketTunnel.appex, the privileged helper otherwise: see VPNBackend), and carries each
// call to that mode's backend under a time limit, answering it exactly once.
//
// Threads: calls run on the main thread, one at a time; each stores its arguments and then
// starts its operation with the settings as they now are. Answers come from the main thread or
// from a helper connection's queue, whichever side of the call's PendingCall wins.
class VPNPlugin : public MethodCallDelegate {
 public:
  static constexpr std::string_view kChannelName = "com.tarvenix.app/vpn";
  static constexpr int kLimitSeconds = 5;
  static constexpr int kStatusLimitSeconds = 1;

  using Connector = HelperBackend::Connector;

  // Construction opens no connection and starts no check. `connector` stands in for the
  // helper's connect (helper mode only).
  static std::shared_ptr<VPNPlugin> make(const VPNPorts& ports, Connector connector = {});

  // The process-wide instance, made on first request under a once-only initialisation from the
  // platform's ports; never destroyed. Any thread.
  static std::shared_ptr<VPNPlugin> shared();

  // Opens the channel on the registrar's messenger with the shared instance as its handler.
  // Main thread.
  static void registerWithRegistrar(PluginRegistrar& registrar);

  // The dispatch of the channel's twelve methods. Main thread.
  void handleMethodCall(const MethodCall& call, std::unique_ptr<MethodResult> result) override;

  bool hasPacketTunnel() const { return hasPacketTunnel_; }

  // At quit, the mode's stop under the 5-second limit: `done` is signalled once, when the stop
  // has been answered or the limit has passed. Helper mode marks the VPN off and asks the helper
  // to switch the tunnel off (signalled at once, before returning, when the helper cannot be
  // reached); packet-tunnel mode has nothing to stop and signals at once. Main thread.
  void stopAtTermination(std::shared_ptr<Semaphore> done);

 private:
  struct Row;
  using Operation = void (VPNPlugin::*)(const Row& row, const MethodCall& call,
                                        std::unique_ptr<MethodResult> result);
  static const std::vector<Row>& rows();

  VPNPlugin(const VPNPorts& ports, Connector connector);

  // Operations answered here.
  void print(const Row& row, const MethodCall& call, std::unique_ptr<MethodResult> result);
  void getTunnelVersion(const Row& row, const MethodCall& call,
                        std::unique_ptr<MethodResult> result);
  void tunnelProperty(const Row& row, const MethodCall& call, std::unique_ptr<MethodResult> result);
  // The core library in this process first, in both modes; then the backend's init.
  void init(const Row& row, const MethodCall& call, std::unique_ptr<MethodResult> result);
  // The row's backend operation under the row's time limit, unless a required setting of the
  // row is absent: then the call is answered absent at once and nothing is sent.
  void wait(const Row& row, const MethodCall& call, std::unique_ptr<MethodResult> result);

  MainQueue& mainQueue_;
  Console& console_;
  const std::shared_ptr<VPNSettingsStore> settings_;
  std::unique_ptr<VPNManager> vpn_;  // in both modes: the core library's entries
  const bool hasPacketTunnel_;
  std::shared_ptr<VPNBackend> backend_;
};

}  // namespace tvx
