#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "channel/method_call_delegate.h"
#include "channel/plugin_registrar.h"
#include "helper/tvx_xpc.h"
#include "platform/main_queue.h"
#include "platform/process_info.h"

namespace tvx {

// The handler of "com.tarvenix.app/inAppUpdate": has the privileged helper run a downloaded
// installer, and answers each call exactly once, with the helper's outcome or a time-out after
// 40 seconds. Calls arrive on the main thread; the helper's reply answers from the connection's
// queue.
class InAppUpdate : public MethodCallDelegate, public std::enable_shared_from_this<InAppUpdate> {
 public:
  static constexpr std::string_view kChannelName = "com.tarvenix.app/inAppUpdate";
  static constexpr std::string_view kMethod = "inAppUpdate";
  static constexpr std::string_view kInstallerPathKey = "installerPath";
  static constexpr int kLimitSeconds = 40;

  static constexpr std::string_view kInvalidArgument = "INVALID_ARGUMENT";
  static constexpr std::string_view kInvalidArgumentMessage = "Invalid arguments";
  static constexpr std::string_view kConnectionError = "XPC_CONNECTION_ERROR";
  static constexpr std::string_view kInstallFailed = "INSTALL_FAILED";
  static constexpr std::string_view kInstallFailedMessage = "Installer failed";
  static constexpr std::string_view kTimeout = "TIMEOUT";
  static constexpr std::string_view kTimeoutMessage = "Installer operation timed out";

  // Opens a connection to the helper with no owner; the default is xpcService's connect.
  using Connector = std::function<TVXXPC::ConnectResult()>;

  // The ports outlive the handler.
  InAppUpdate(const TVXXPC& xpcService, MainQueue& mainQueue, const ProcessInfo& processInfo,
              Connector connector = {});

  // Opens the update channel on the registrar's messenger with a new handler made from the
  // platform's own objects.
  static void registerWithRegistrar(PluginRegistrar& registrar);

  void handleMethodCall(const MethodCall& call, std::unique_ptr<MethodResult> result) override;

  const TVXXPC& xpcService() const { return xpcService_; }

 private:
  void update(const std::string& installerPath, std::unique_ptr<MethodResult> result);
  // What a connection made for this handler runs once it is invalidated: the handler lets go of
  // its proxy on the main queue, so that the next update connects again.
  TVXXPC::Invalidated forgetWhenInvalidated();

  const TVXXPC xpcService_;
  MainQueue& mainQueue_;
  const ProcessInfo& processInfo_;
  Connector connector_;
  // Set by a successful connect and kept until its connection is invalidated. Main thread only.
  std::shared_ptr<TVXHelperProtocol> remote_;
};

}  // namespace tvx
