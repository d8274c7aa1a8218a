#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bundle.h"
#include "platform/network_extension.h"
#include "platform/once_callback.h"
#include "platform/system_error.h"
#include "platform/system_log.h"
#include "platform/tunnel_provider_manager.h"
#include "tunnel/core_library.h"
#include "tunnel/tunnel_settings.h"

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
// notifications are handled on the main queue. The settings are one value under one lock, each
// change and each read taking it whole; `connected` is an atomic flag.
//
// Every completion is a once-only callback and runs at most once. On the paths documented as
// "never completes", it does not run at all and the caller relies on its own time limit.
//
// The ports must outlive the manager and every operation it has started. Nothing is written to
// any log except the one "[vpn] reload init" line; no setting value is ever written out.
class VPNManager {
 public:
  using Text = TunnelSettings::Text;
  using Completion = OnceCallback<void(std::optional<SystemError> error)>;
  using StatusCompletion = OnceCallback<void(bool connected)>;
  using ReloadHandler = OnceCallback<void(std::shared_ptr<TunnelProviderManager> manager,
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
  // The start option "rules" when no rules were given.
  static constexpr std::string_view kAllRules = ".*";

  VPNManager(NetworkExtension& networkExtension, const Bundle& bundle, SystemLog& systemLog,
             CoreLibrary& coreLibrary);
  ~VPNManager();
  VPNManager(const VPNManager&) = delete;
  VPNManager& operator=(const VPNManager&) = delete;

  // Makes sure the configuration exists and is enabled, registers the status observer and
  // reads whether the tunnel is connected. completion(load or save error), or completion(none).
  void access(Completion completion);

  // Starts the tunnel. With any setting that TunnelSettings::canStart() needs absent:
  // completion(none) at once and nothing else. Otherwise stores a present `tlsMode`, fills the
  // defaults, finds (creating or re-enabling) the configuration and starts it with the start
  // options built from the settings as they are then, taken whole; completion(load, save or
  // start error, or none). A stop() asked for before the configuration has been found wins:
  // nothing is started, completion(none).
  void start(Text tlsMode, Completion completion);

  // Stops the tunnel without waiting for it to go down. completion(load error) or
  // completion(none); never completes when the configuration is disabled or missing.
  void stop(Completion completion);

  // completion(connected) at once, on the caller's thread.
  void status(StatusCompletion completion) const;

  // Loads the saved configurations and hands the application's one to `handler`; see the .cpp
  // for the paths. On a disabled or missing configuration with a purpose other than "access" or
  // "start" `handler` never runs. One configuration is made at a time, so that two calls that
  // both find none make one between them.
  void reload(std::string purpose, ReloadHandler handler);

  // Registers the status observer unless it is registered already. Any thread.
  void statusChangeObserverInit();

  // Core library entries. tunnelInit also stores the five device settings.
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

 private:
  class State;
  // Shared with the callbacks in flight, so that a late result never reaches a destroyed object.
  std::shared_ptr<State> state_;
};

}  // namespace tvx
