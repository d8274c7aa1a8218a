#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "channel/method_call_delegate.h"
#include "channel/plugin_registrar.h"
#include "channel/update_channel_contract.h"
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
  // The channel's contract (update_channel_contract.h), under the names the handler uses.
  static constexpr std::string_view kChannelName = update_channel::kName;
  static constexpr std::string_view kMethod = update_channel::kInAppUpdate.name;
  static constexpr std::string_view kInstallerPathKey = update_channel::kInAppUpdate.keys[0].name;
  static constexpr int kLimitSeconds = update_channel::kInAppUpdate.limitSeconds;

  static constexpr std::string_view kInvalidArgument = update_channel::kInvalidArgument.code;
  static constexpr std::string_view kInvalidArgumentMessage =
      update_channel::kInvalidArgument.message;
  static constexpr std::string_view kConnectionError = update_channel::kConnectionError;
  static constexpr std::string_view kInstallFailed = update_channel::kInstallFailed.code;
  static constexpr std::string_view kInstallFailedMessage = update_channel::kInstallFailed.message;
  static constexpr std::string_view kTimeout = update_channel::kTimeout.code;
  static constexpr std::string_view kTimeoutMessage = update_channel::kTimeout.message;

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
