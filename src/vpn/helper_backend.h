#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "helper/helper_owner.h"
#include "helper/tvx_xpc.h"
#include "platform/console.h"
#include "platform/dynamic_loader.h"
#include "platform/main_queue.h"
#include "vpn/vpn_backend.h"
#include "vpn/vpn_settings_store.h"

namespace tvx {

// Helper mode of the VPN bridge: every operation goes to the privileged helper daemon through
// its proxy, with the core library's path first. Keeps the cached proxy `remote` (connecting,
// and installing the helper, when there is none), `hasUpdate` with the update cycle that the
// first "access" starts, and `vpnOn`, which tells a restore whether to switch the tunnel on
// again. It is the owner of its connections: their interruption handler restores the helper
// through it.
//
// Threads: operations, the timers and reconnectAfterUpdate run on the main thread; the helper's
// replies and the interruption handler on the connection's queue. `remote` and `hasUpdate` sit
// under one lock and are read and written whole; a reader of `remote` holds its own reference.
// Always held by std::shared_ptr.
class HelperBackend : public VPNBackend,
                      public HelperOwner,
                      public std::enable_shared_from_this<HelperBackend> {
 public:
  static constexpr std::string_view kConnectionErrorCode = "xpc_connection_error";
  static constexpr std::string_view kReconnectErrorPrefix =
      "New XPC connection after update error. ";
  // The forced-routing state a restore sends when none was given.
  static constexpr std::string_view kRestoredState = "on";

  // Opens a connection to the helper for `owner`; the default is xpcService's connect.
  using Connector = std::function<TVXXPC::ConnectResult(std::shared_ptr<HelperOwner> owner)>;

  struct Ports {
    MainQueue* mainQueue = nullptr;
    Console* console = nullptr;
    DynamicLoader* dynamicLoader = nullptr;
  };

  // Opens no connection and starts no check. The ports outlive the backend.
  static std::shared_ptr<HelperBackend> make(Ports ports, TVXXPC xpcService, std::string dylib,
                                             std::shared_ptr<const VPNSettingsStore> settings,
                                             Connector connector = {});

  void access(const VPNSettings& settings, const Pending& call) override;
  void init(const VPNSettings& settings, const Pending& call) override;
  // Not implemented in helper mode: the bridge keeps no status of its own.
  void status(const VPNSettings& settings, const Pending& call) override;
  void on(const VPNSettings& settings, const Pending& call) override;
  void off(const VPNSettings& settings, const Pending& call) override;
  void setHive(const VPNSettings& settings, const Pending& call) override;
  void setToken(const VPNSettings& settings, const Pending& call) override;
  void setForce(const VPNSettings& settings, const Pending& call) override;
  void setRule(const VPNSettings& settings, const Pending& call) override;

  // At quit: marks the tunnel off and asks the helper to switch it off; `call` is answered when
  // the helper has, or at once when the helper cannot be reached. A helper that is not
  // installed holds no tunnel: nothing is installed at quit.
  void stopAtTermination(const Pending& call) override;

  // HelperOwner: any thread.
  std::shared_ptr<TVXHelperProtocol> remote() const override;
  std::string dylib() const override { return dylib_; }
  void restoreHelperState(const std::shared_ptr<TVXHelperProtocol>& proxy) override;

  // Lets go of `dead` when it is the cached proxy: its connection has become unusable for good,
  // and the next call connects again. Any thread.
  void forget(const std::shared_ptr<TVXHelperProtocol>& dead);

  // Assigns `hasUpdate`, as the update check's outcome does; true with a cached proxy tells that
  // helper to exit, clears `remote` and schedules reconnectAfterUpdate 2 seconds later. Any
  // thread.
  void setHasUpdate(std::optional<bool> value);

 private:
  HelperBackend(Ports ports, TVXXPC xpcService, std::string dylib,
                std::shared_ptr<const VPNSettingsStore> settings, Connector connector);

  // The cached proxy, or a new connection, which is then cached. Main thread.
  TVXXPC::ConnectResult cachedOrConnect();
  // The proxy to send `call`'s operation through, or null when the helper cannot be installed
  // or reached: `call` has then been answered with "xpc_connection_error".
  std::shared_ptr<TVXHelperProtocol> getRemote(const Pending& call);
  // Sends through getRemote's proxy: `send(proxy)`; nothing when there is none.
  template <typename Send>
  void sendThrough(const Pending& call, Send&& send);
  void setRemote(std::shared_ptr<TVXHelperProtocol> proxy);
  // What a connection made for this backend runs once it is invalidated.
  TVXXPC::Invalidated forgetWhenInvalidated();

  // Connects anew after a re-install and brings the new helper up to date. Main queue.
  void reconnectAfterUpdate();

  // Whether the tunnel is recorded as on. "off" and stopAtTermination mark it off when they
  // start; an "on" records it as on only if no off has started since the "on" was sent. Shared
  // with the "on" replies in flight, which may come after the backend has gone. Any thread.
  class OnRecord {
   public:
    void markOff() {
      // One more off, and the bit cleared: (count << 1 | on) becomes (count + 1) << 1.
      std::uint64_t state = state_.load(std::memory_order_relaxed);
      while (!state_.compare_exchange_weak(state, (state | kOnBit) + 1, std::memory_order_acq_rel,
                                           std::memory_order_relaxed)) {
      }
    }
    // The number of offs so far, to be given back to markOn with the reply of an "on" sent now.
    std::uint64_t offsSoFar() const { return state_.load(std::memory_order_acquire) >> 1; }
    // Records the tunnel as on unless an off has started since `offs` was read.
    void markOn(std::uint64_t offs) {
      std::uint64_t expected = offs << 1;  // already on, it stays on
      state_.compare_exchange_strong(expected, expected | kOnBit, std::memory_order_acq_rel,
                                     std::memory_order_relaxed);
    }
    bool on() const { return (state_.load(std::memory_order_acquire) & kOnBit) != 0; }

   private:
    static constexpr std::uint64_t kOnBit = 1;
    // The number of offs, shifted left by one, and the on bit: one word, so that markOn compares
    // the count and sets the bit in one step against an off on another thread.
    std::atomic<std::uint64_t> state_{0};
  };

  Ports ports_;
  const TVXXPC xpcService_;
  const std::string dylib_;
  const std::shared_ptr<const VPNSettingsStore> settings_;
  Connector connector_;

  mutable std::mutex helperMutex_;  // guards remote_ and hasUpdate_
  std::shared_ptr<TVXHelperProtocol> remote_;
  std::optional<bool> hasUpdate_;
  const std::shared_ptr<OnRecord> onRecord_ = std::make_shared<OnRecord>();
};

}  // namespace tvx
