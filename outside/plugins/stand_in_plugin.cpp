/*
 * Opens a channel for a catalog entry and attaches a delegate that answers not implemented,
 * whatever the method or arguments of the call.
 */
#include "plugins/stand_in_plugin.h"

namespace tvx::plugins {

void StandInPlugin::registerOn(PluginRegistrar& registrar, const PluginEntry& entry) {
  MethodChannel channel(entry.channel, registrar.messenger());
  registrar.addMethodCallDelegate(std::make_shared<StandInPlugin>(entry.className), channel);
}

void StandInPlugin::handleMethodCall(const MethodCall& call, std::unique_ptr<MethodResult> result) {
  (void)call;
  result->notImplemented();
}

}  // namespace tvx::plugins
