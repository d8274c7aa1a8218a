#pragma once

#include <memory>
#include <string>

#include "channel/method_call_delegate.h"
#include "channel/plugin_registrar.h"
#include "plugins/plugin_catalog.h"

namespace tvx::plugins {

// A platform plugin that only stands in for one the host never calls: it opens its channel and
// answers every call with the not-implemented reply. Main thread.
class StandInPlugin : public MethodCallDelegate {
 public:
  explicit StandInPlugin(std::string className) : className_(std::move(className)) {}

  // Opens `entry`'s channel on the registrar's messenger with a new stand-in as its delegate;
  // the registrar keeps the stand-in alive.
  static void registerOn(PluginRegistrar& registrar, const PluginEntry& entry);

  void handleMethodCall(const MethodCall& call, std::unique_ptr<MethodResult> result) override;

  const std::string& className() const { return className_; }

 private:
  std::string className_;
};

}  // namespace tvx::plugins
