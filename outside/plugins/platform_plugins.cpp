/*
 * Connects the app's plugin classes to the code that serves their channels. DeepLinkPlugin goes to
 * the one shared DeepLinkRelay; each other class registers a StandInPlugin built from its entry in
 * kPlatformPlugins. The entries are picked by fixed index, so the numbers here and the order of
 * the catalog must change together.
 */
#include "app/platform_plugins.h"

#include "plugins/deep_link_relay.h"
#include "plugins/plugin_catalog.h"
#include "plugins/stand_in_plugin.h"

namespace tvx {

void DeepLinkPlugin::registerWithRegistrar(PluginRegistrar& registrar) {
  // Entry 0 of the catalog is not used here: the relay opens its channel from its own kChannel
  // constant.
  plugins::DeepLinkRelay::shared()->attach(registrar);
}

DeepLink& DeepLinkPlugin::sharedInstance() {
  // The same object that attach works on, so a link handed to it before registration waits in its
  // queue and goes out later.
  return *plugins::DeepLinkRelay::shared();
}

void NetworkReachabilityPlugin::registerWithRegistrar(PluginRegistrar& registrar) {
  plugins::StandInPlugin::registerOn(registrar, plugins::kPlatformPlugins[1]);
}

void DeviceDetailsPlugin::registerWithRegistrar(PluginRegistrar& registrar) {
  plugins::StandInPlugin::registerOn(registrar, plugins::kPlatformPlugins[2]);
}

void CloudAnalyticsPlugin::registerWithRegistrar(PluginRegistrar& registrar) {
  plugins::StandInPlugin::registerOn(registrar, plugins::kPlatformPlugins[3]);
}

void CloudCorePlugin::registerWithRegistrar(PluginRegistrar& registrar) {
  plugins::StandInPlugin::registerOn(registrar, plugins::kPlatformPlugins[4]);
}

void CloudMessagingPlugin::registerWithRegistrar(PluginRegistrar& registrar) {
  plugins::StandInPlugin::registerOn(registrar, plugins::kPlatformPlugins[5]);
}

void LocalNoticePlugin::registerWithRegistrar(PluginRegistrar& registrar) {
  plugins::StandInPlugin::registerOn(registrar, plugins::kPlatformPlugins[6]);
}

void SecretStorePlugin::registerWithRegistrar(PluginRegistrar& registrar) {
  plugins::StandInPlugin::registerOn(registrar, plugins::kPlatformPlugins[7]);
}

void PackageDetailsPlugin::registerWithRegistrar(PluginRegistrar& registrar) {
  plugins::StandInPlugin::registerOn(registrar, plugins::kPlatformPlugins[8]);
}

void StandardPathsPlugin::registerWithRegistrar(PluginRegistrar& registrar) {
  plugins::StandInPlugin::registerOn(registrar, plugins::kPlatformPlugins[9]);
}

void DisplayDetailsPlugin::registerWithRegistrar(PluginRegistrar& registrar) {
  plugins::StandInPlugin::registerOn(registrar, plugins::kPlatformPlugins[10]);
}

void CrashReportPlugin::registerWithRegistrar(PluginRegistrar& registrar) {
  // Nothing checks the pairing of class and index. An entry inserted at the top of the catalog
  // would move DisplayDetailsPlugin from 10 to 11, and this call would open its channel instead.
  plugins::StandInPlugin::registerOn(registrar, plugins::kPlatformPlugins[11]);
}

void ShareSheetPlugin::registerWithRegistrar(PluginRegistrar& registrar) {
  plugins::StandInPlugin::registerOn(registrar, plugins::kPlatformPlugins[12]);
}

void PreferenceStorePlugin::registerWithRegistrar(PluginRegistrar& registrar) {
  plugins::StandInPlugin::registerOn(registrar, plugins::kPlatformPlugins[13]);
}

void SqlDatabasePlugin::registerWithRegistrar(PluginRegistrar& registrar) {
  plugins::StandInPlugin::registerOn(registrar, plugins::kPlatformPlugins[14]);
}

void StatusTrayPlugin::registerWithRegistrar(PluginRegistrar& registrar) {
  plugins::StandInPlugin::registerOn(registrar, plugins::kPlatformPlugins[15]);
}

void LinkOpenerPlugin::registerWithRegistrar(PluginRegistrar& registrar) {
  plugins::StandInPlugin::registerOn(registrar, plugins::kPlatformPlugins[16]);
}

void WindowControlPlugin::registerWithRegistrar(PluginRegistrar& registrar) {
  plugins::StandInPlugin::registerOn(registrar, plugins::kPlatformPlugins[17]);
}

WebPanePlugin::WebPanePlugin(PluginRegistrar& registrar) {
  // Registers on construction, unlike the classes above. Index 18 is the last of the 19 entries.
  plugins::StandInPlugin::registerOn(registrar, plugins::kPlatformPlugins[18]);
}

}  // namespace tvx
