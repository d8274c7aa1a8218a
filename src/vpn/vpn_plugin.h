#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "channel/method_call_delegate.h"
#include "channel/pending_call.h"
#include "channel/plugin_registrar.h"
#include "helper/helper_owner.h"
#include "helper/tvx_xpc.h"
#include "tunnel/vpn_manager.h"
#include "vpn/vpn_ports.h"
#include "vpn/vpn_settings.h"

namespace tvx {

// The VPN bridge: the one handler of the channel "com.tarvenix.app/vpn". Keeps the settings the
// UI layer has given, chooses the mode once (packet tunnel when the bundle carries
// PacketTunnel.appex, the privileged helper otherwise), and carries each call to the tunnel
// manager or to the helper under a time limit, answering it exactly once.
//
// Threads: calls, timers and reconnectAfterUpdate run on the main thread. The helper's replies,
// and the connection's interruption handler (through HelperOwner), run on the connection's
// queue. `vpnOn`, `hasUpdate` and `remote` are read and written indivisibly from both; the
// settings sit under one lock and the restore works from a snapshot.
class VPNPlugin : public MethodCallDelegate,
                  public HelperOwner,
                  public std::enable_shared_from_this<VPNPlugin> {
 public:
  static constexpr std::string_view kChannelName = "com.tarvenix.app/vpn";
  static constexpr std::string_view kConnectionErrorCode = "xpc_connection_error";
  static constexpr std::string_view kReconnectErrorPrefix =
      "New XPC connection after update error. ";
  static constexpr int kLimitSeconds = 5;
  static constexpr int kStatusLimitSeconds = 1;

  // Opens a connection to the helper for `owner`; the default is xpcService's connect.
  using Connector = std::function<TVXXPC::ConnectResult(std::shared_ptr<HelperOwner> owner)>;

  // Construction opens no connection and starts no check.
  static std::shared_ptr<VPNPlugin> make(const VPNPorts& ports, Connector connector = {});

  // The process-wide instance, made on first request under a once-only initialisation from the
  // platform's ports; never destroyed. Any thread.
  static std::shared_ptr<VPNPlugin> shared();

  // Opens "com.tarvenix.app/vpn" on the registrar's messenger, answered by the shared instance.
  static void registerWithRegistrar(PluginRegistrar& registrar);

  // The dispatch of the channel's twelve methods. Main thread.
  void handleMethodCall(const MethodCall& call, std::unique_ptr<MethodResult> result) override;

  // HelperOwner: any thread.
  std::shared_ptr<TVXHelperProtocol> remote() const override;
  std::string dylib() const override { return dylib_; }
  void restoreHelperState(const std::shared_ptr<TVXHelperProtocol>& proxy) override;

  // Helper mode, at quit: marks the VPN off, asks the helper to switch the tunnel off, and
  // releases `done` once when the helper has answered or 5 seconds have passed, or at once,
  // before returning, when the helper cannot be reached. Main thread.
  void stopAtTermination(std::shared_ptr<std::counting_semaphore<>> done);

  // Connects anew after a re-install and brings the new helper up to date. Main queue.
  void reconnectAfterUpdate();

  // Assigns `hasUpdate`; true with a cached proxy tells that helper to exit, clears `remote` and
  // schedules reconnectAfterUpdate 2 seconds later. Any thread.
  void setHasUpdate(std::optional<bool> value);

  bool hasPacketTunnel() const { return hasPacketTunnel_; }
  bool vpnOn() const { return vpnOn_.load(); }
  std::optional<bool> hasUpdate() const;
  VPNSettings settings() const;
  VPNManager& vpn() { return *vpn_; }
  const TVXXPC& xpcService() const { return xpcService_; }

 private:
  VPNPlugin(const VPNPorts& ports, Connector connector);

  using Operation = void (VPNPlugin::*)(const std::shared_ptr<MethodResult>&);
  struct Row;
  static const std::vector<Row>& rows();

  // Connection operations.
  void access(const std::shared_ptr<MethodResult>& result);
  void init(const std::shared_ptr<MethodResult>& result);
  void getTunnelVersion(const std::shared_ptr<MethodResult>& result);
  void getStatus(const std::shared_ptr<MethodResult>& result);
  void on(const std::shared_ptr<MethodResult>& result);
  void off(const std::shared_ptr<MethodResult>& result);
  // Configuration operations.
  void tunnelProperty(const std::shared_ptr<MethodResult>& result);
  void setHive(const std::shared_ptr<MethodResult>& result);
  void setToken(const std::shared_ptr<MethodResult>& result);
  void setForceRouting(const std::shared_ptr<MethodResult>& result);
  void setRules(const std::shared_ptr<MethodResult>& result);

  // The cached proxy, or a new connection stored in `remote`; on failure answers `result` with
  // "xpc_connection_error" and gives null.
  std::shared_ptr<TVXHelperProtocol> getRemote(const std::shared_ptr<MethodResult>& result);
  void setRemote(std::shared_ptr<TVXHelperProtocol> proxy);

  // Marks the tunnel off, at the start of "off" and stopAtTermination. Any thread.
  void markOff();
  // Marks the tunnel on for the reply to an "on" sent after `offs` calls of markOff, unless the
  // tunnel has been marked off since: a reply overtaken by a later "off" leaves it off.
  void markOn(std::uint64_t offs);

  // Answer once under `seconds`: runs `callee` with the pending call, then schedules the
  // time-limit answer (absent unless given).
  void waitFor(const std::shared_ptr<MethodResult>& result, int seconds,
               const PendingCall::Callee& callee, PendingCall::Answer onTimeLimit = {});

  VPNPorts ports_;
  Connector connector_;
  std::unique_ptr<VPNManager> vpn_;
  const TVXXPC xpcService_;
  const std::string dylib_;
  const bool hasPacketTunnel_;

  mutable std::mutex helperMutex_;  // guards remote_ and hasUpdate_
  std::shared_ptr<TVXHelperProtocol> remote_;
  std::optional<bool> hasUpdate_;
  std::mutex onMutex_;      // orders markOn against markOff
  std::uint64_t offs_ = 0;  // calls of markOff so far; guarded by onMutex_
  std::atomic<bool> vpnOn_{false};

  mutable std::mutex settingsMutex_;
  VPNSettings settings_;
};

}  // namespace tvx
