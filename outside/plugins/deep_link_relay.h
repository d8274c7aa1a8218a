#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "channel/method_call_delegate.h"
#include "channel/method_channel.h"
#include "channel/plugin_registrar.h"
#include "platform/deep_link.h"

namespace tvx::plugins {

// The deep-link plugin's working part. It takes the universal link out of a web-browsing user
// activity, and hands each link to the UI layer as the call "link" on its channel, with the
// link's text as the arguments. Links handed over before the plugin is registered wait (the
// most recent ones, up to kMaxWaiting) and go out, in order, on registration. The UI layer may
// call "getLatestLink", answered with the last link handed over, or null. Main thread.
// Always held by std::shared_ptr (the registrar shares it).
class DeepLinkRelay : public DeepLink,
                      public MethodCallDelegate,
                      public std::enable_shared_from_this<DeepLinkRelay> {
 public:
  static constexpr const char* kChannel = "com.tarvenix.plugins/deep_link";
  static constexpr const char* kLinkMethod = "link";
  static constexpr std::size_t kMaxWaiting = 16;

  // The process's relay, made on first use; lives until the process ends.
  static const std::shared_ptr<DeepLinkRelay>& shared();

  // Opens the channel on the registrar's messenger, with this relay as its delegate, and sends
  // the links that were waiting. A later registration replaces the channel.
  void attach(PluginRegistrar& registrar);

  std::optional<NSURL> universalLink(const NSUserActivity& activity) const override;
  void handleLink(const std::string& link) override;

  void handleMethodCall(const MethodCall& call, std::unique_ptr<MethodResult> result) override;

 private:
  void send(const std::string& link);

  std::optional<MethodChannel> channel_;
  std::deque<std::string> waiting_;
  std::optional<std::string> latest_;
};

}  // namespace tvx::plugins
