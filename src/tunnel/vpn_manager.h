#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bundle.h"
#include "platform/network_extension.h"
#include "platform/system_error.h"
#include "platform/system_log.h"
#include "platform/tunnel_provider_manager.h"
#include "tunnel/core_library.h"

namespace tvx {

// The application's controller of the packet-tunnel extension. Keeps the tunnel settings in
// memory, finds (creating or re-enabling when the purpose allows) the application's tunnel
// configuration, recognised by its server address "Tarvenix", starts and stops the tunnel,
// tracks whether it is connected, sends command messages to a running provider, and wraps the
// core library.
//
// Threads: every method is called on the main thread. Completions run either at once on the
// caller's thread (where said) or on the thread on which the network extension reported the
// load, save or reply that finished the operation; nothing is moved to another queue. Status
// notifications are handled on the main queue. Each text property is read and written
// indivisibly on its own; `connected` is an atomic flag.
//
// A completion runs at most once per call. On the paths documented as "never completes", it
// does not run at all and the caller relies on its own time limit.
//
// The ports must outlive the manager and every operation it has started. Nothing is written to
// any log except the one "[vpn] reload init" line; no setting value is ever written out.
class VPNManager {
 public:
  using Text = std::optional<std::string>;
  using Completion = std::function<void(std::optional<SystemError> error)>;
  using StatusCompletion = std::function<void(bool connected)>;
  using ReloadHandler = std::function<void(std::shared_ptr<TunnelProviderManager> manager,
                                           std::optional<SystemError> error)>;

  // The application's configuration: its protocol's server address, compared exactly.
  static constexpr std::string_view kServerAddress = "Tarvenix";
  // Key (and default value) of the localized description of a new configuration.
  static constexpr std::string_view kLocalizedDescriptionKey = "Tarvenix";
  // Purposes of reload(); the command purposes are ProviderCommand's command names.
  static constexpr std::string_view kPurposeAccess = "access";
  static constexpr std::string_view kPurposeStart = "start";
  static constexpr std::string_view kPurposeStop = "stop";
  // The system log line written when a non-creating purpose finds no configuration; the error's
  // standard description follows it.
  static constexpr std::string_view kReloadInitLogPrefix = "[vpn] reload init ";

  VPNManager(NetworkExtension& networkExtension, const Bundle& bundle, SystemLog& systemLog,
             CoreLibrary& coreLibrary);
  ~VPNManager();
  VPNManager(const VPNManager&) = delete;
  VPNManager& operator=(const VPNManager&) = delete;

  // Makes sure the configuration exists and is enabled, registers the status observer and
  // reads whether the tunnel is connected. completion(load or save error), or completion(none).
  void access(Completion completion);

  // Starts the tunnel. With any of app, token, uid, device, version, ip, hive, port or state
  // absent: completion(none) at once and nothing else. Otherwise stores a present `tlsMode`,
  // fills the defaults, finds (creating or re-enabling) the configuration and starts it with the
  // start options built at that moment; completion(load, save or start error, or none).
  void start(Text tlsMode, Completion completion);

  // Stops the tunnel without waiting for it to go down. completion(load error) or
  // completion(none); never completes when the configuration is disabled or missing.
  void stop(Completion completion);

  // completion(connected) at once, on the caller's thread.
  void status(const StatusCompletion& completion) const;

  // Loads the saved configurations and hands the application's one to `handler`; see the .cpp
  // for the paths. `handler` runs at most once; on a disabled or missing configuration with a
  // purpose other than "access" or "start" it never runs.
  void reload(std::string purpose, ReloadHandler handler);

  // Registers the status observer unless it is registered already. Any thread.
  void statusChangeObserverInit();

  // Core library entries.
  void tunnelInit(Text deviceApp, Text deviceName, Text deviceBrand, Text deviceModel,
                  Text deviceOsVersion);
  std::string tunnelProperty(const Text& name);
  std::string getTunnelVersion();

  // Setting changes: each stores its arguments, then, when the configuration exists, is enabled
  // and the tunnel is connected, sends the command message built from these arguments.
  // completion(load error), completion(send error) or completion(none) once the provider has
  // replied or when not connected; never completes when the configuration is disabled or missing.
  void setHive(Text ip, Text port, Text hive, Text dnsProtocol, Text uploadSpeedLimit,
               Text downloadSpeedLimit, Text ipv6Enable, Completion completion);
  void setToken(Text app, Text uid, Text token, Text device, Text version, Completion completion);
  void setForce(Text state, Completion completion);
  void setRule(Text rules, Completion completion);

  // Properties, each read indivisibly.
  Text tlsMode() const;
  Text ip() const;
  Text port() const;
  Text hive() const;
  Text dnsProtocol() const;
  Text uploadSpeedLimit() const;
  Text downloadSpeedLimit() const;
  Text ipv6Enable() const;
  Text app() const;
  Text token() const;
  Text uid() const;
  Text device() const;
  Text version() const;
  Text state() const;
  Text rules() const;
  Text deviceApp() const;
  Text deviceName() const;
  Text deviceBrand() const;
  Text deviceModel() const;
  Text deviceOsVersion() const;
  bool connected() const;
  // Whether the status observer is registered.
  bool observingStatus() const;

 private:
  class State;
  // Shared with the callbacks in flight, so that a late result never reaches a destroyed object.
  std::shared_ptr<State> state_;
};

}  // namespace tvx
