/*
 * Answers an update call by asking the helper to run the installer at the given path.
 * handleMethodCall checks the method and the argument, then update reuses the cached proxy or
 * connects. PendingCall carries the request, and either the helper's reply or the time-out answers
 * it. An invalidated connection clears the cached proxy, so that a later update connects anew.
 */
#include "update/in_app_update.h"

#include "channel/argument_map.h"
#include "channel/pending_call.h"

namespace tvx {

InAppUpdate::InAppUpdate(const TVXXPC& xpcService, MainQueue& mainQueue,
                         const ProcessInfo& processInfo, Connector connector)
    : xpcService_(xpcService),
      mainQueue_(mainQueue),
      processInfo_(processInfo),
      connector_(std::move(connector)) {
  if (!connector_) {
    // weak_from_this is still empty during construction, so forgetWhenInvalidated is called only
    // when a connection is opened.
    connector_ = [this] { return xpcService_.connect(nullptr, forgetWhenInvalidated()); };
  }
}

TVXXPC::Invalidated InAppUpdate::forgetWhenInvalidated() {
  std::weak_ptr<InAppUpdate> weak = weak_from_this();
  MainQueue* mainQueue = &mainQueue_;
  return [weak, mainQueue](const std::shared_ptr<TVXHelperProtocol>& dead) {
    mainQueue->post([weak, dead] {
      auto self = weak.lock();
      // A late notice about an earlier connection must not drop a newer proxy, hence the
      // comparison.
      if (self && self->remote_ == dead) self->remote_ = nullptr;
    });
  };
}

void InAppUpdate::handleMethodCall(const MethodCall& call, std::unique_ptr<MethodResult> result) {
  if (call.method != kMethod) {
    result->notImplemented();
    return;
  }
  auto arguments = ArgumentMap::read(call.arguments, ArgumentMap::Nulls::unfit);
  auto installerPath = arguments.lookup(kInstallerPathKey);
  if (!arguments.isMap() || !installerPath) {
    result->error(std::string(kInvalidArgument), std::string(kInvalidArgumentMessage));
    return;
  }
  update(*installerPath, std::move(result));
}

void InAppUpdate::update(const std::string& installerPath, std::unique_ptr<MethodResult> result) {
  if (!remote_) {
    auto connected = connector_();
    // A failed connect leaves remote_ null, so the next call tries again.
    if (!connected.ok()) {
      result->error(std::string(kConnectionError), connected.error().description());
      return;
    }
    remote_ = connected.value();
  }
  const std::int32_t processID = processInfo_.processIdentifier();
  // The limit starts after connecting. The request lambda borrows locals by reference, so it has
  // to run before update returns.
  PendingCall::start(
      mainQueue_, kLimitSeconds, std::move(result),
      [&](const PendingCall::Ref& pending) {
        remote_->inAppUpdateWithPath(
            installerPath, processID, [pending](std::optional<std::string> error) {
              pending->answer([&error](MethodResult& r) {
                if (error) {
                  r.error(std::string(kInstallFailed), std::string(kInstallFailedMessage),
                          Value(*error));
                } else {
                  r.success();
                }
              });
            });
      },
      [](MethodResult& r) { r.error(std::string(kTimeout), std::string(kTimeoutMessage)); });
}

}  // namespace tvx
