/*
 * Passes link texts to the UI layer over a method channel. Until attach opens the channel,
 * handleLink queues them; attach then sends the queue, oldest first, and later links go straight
 * out.
 */
#include "plugins/deep_link_relay.h"

namespace tvx::plugins {

const std::shared_ptr<DeepLinkRelay>& DeepLinkRelay::shared() {
  static auto* relay = new std::shared_ptr<DeepLinkRelay>(std::make_shared<DeepLinkRelay>());
  return *relay;
}

void DeepLinkRelay::attach(PluginRegistrar& registrar) {
  channel_.emplace(kChannel, registrar.messenger());
  registrar.addMethodCallDelegate(shared_from_this(), *channel_);
  while (!waiting_.empty()) {
    send(waiting_.front());
    waiting_.pop_front();
  }
}

std::optional<NSURL> DeepLinkRelay::universalLink(const NSUserActivity& activity) const {
  if (activity.activityType != NSUserActivityTypeBrowsingWeb) return std::nullopt;
  return activity.webpageURL;
}

void DeepLinkRelay::handleLink(const std::string& link) {
  latest_ = link;
  if (channel_) {
    send(link);
    return;
  }
  // With 16 links waiting, a 17th pushes out the oldest, so the newest 16 remain.
  if (waiting_.size() == kMaxWaiting) waiting_.pop_front();
  waiting_.push_back(link);
}

// Needs an open channel: attach fills channel_ before draining the queue, and handleLink checks it
// first.
void DeepLinkRelay::send(const std::string& link) {
  channel_->invokeMethod(kLinkMethod, Value(link));
}

void DeepLinkRelay::handleMethodCall(const MethodCall& call, std::unique_ptr<MethodResult> result) {
  if (call.method == "getLatestLink") {
    if (latest_) {
      result->success(*latest_);
    } else {
      result->success();
    }
    return;
  }
  result->notImplemented();
}

}  // namespace tvx::plugins
