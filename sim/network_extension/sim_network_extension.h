#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/main_queue.h"
#include "platform/network_extension.h"
#include "runtime/system_root.h"

namespace tvx::sim {

// The network extension of the simulated machine.
//
// Saved configurations live in the system root's vpn-configurations.json (ConfigurationFile);
// every load reads the file afresh and gives new objects. Load and save results and provider
// replies are delivered on a thread of this object's own; starting a tunnel answers
// synchronously. Each saved configuration has a session, disconnected until started; an unsaved
// one is invalid. The packet-tunnel provider stand-in moves a started session to connecting and
// `timing.connect` later to connected; a stop moves it to disconnecting and `timing.disconnect`
// later to disconnected. Saving an enabled configuration stops the running session of every
// configuration it disables. A provider message is answered while connected and refused
// otherwise. The provider keeps its journal in R/var/log/PacketTunnel.jsonl, with the token and
// uid redacted. Every status change of every session is posted to `mainQueue` for each observer.
//
// Destroying this object stops its thread; results not yet delivered are dropped. `mainQueue`
// and `root` must outlive it.
class SimNetworkExtension : public NetworkExtension {
 public:
  struct Timing {
    std::chrono::milliseconds connect{200};
    std::chrono::milliseconds disconnect{200};
  };

  // Errors of sessions.
  static constexpr const char* kErrorDomain = "VPNErrorDomain";
  enum ErrorCode : int {
    kConfigurationInvalid = 1,   // not saved, or no longer in the saved configurations
    kConfigurationDisabled = 2,  // started while not enabled
    kNotConnected = 3,           // a provider message while the tunnel is not connected
  };

  // `owner` is the application's bundle identifier: loads give its configurations only, and new
  // ones are saved under it.
  SimNetworkExtension(const SystemRoot& root, MainQueue& mainQueue, std::string owner,
                      Timing timing);
  SimNetworkExtension(const SystemRoot& root, MainQueue& mainQueue, std::string owner)
      : SimNetworkExtension(root, mainQueue, std::move(owner), Timing()) {}
  ~SimNetworkExtension() override;

  void loadAllFromPreferences(LoadCompletion completion) override;
  std::shared_ptr<TunnelProviderManager> makeManager() override;
  std::unique_ptr<ObservationToken> observeStatusChanges(StatusHandler handler) override;

  class Backend;

 private:
  std::shared_ptr<Backend> backend_;
};

}  // namespace tvx::sim
