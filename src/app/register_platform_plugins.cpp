/*
 * Asks the registry for one registrar per plugin, keyed by the plugin's className, and passes it
 * straight to that plugin.
 */
#include "app/register_platform_plugins.h"

#include "app/platform_plugins.h"

namespace tvx {

namespace {

// Fits a type that has both a static className and a static registerWithRegistrar; a plugin that
// registers by construction needs its own line below.
template <typename Plugin>
void registerStatic(PluginRegistry& registry) {
  Plugin::registerWithRegistrar(registry.registrarForPlugin(Plugin::className));
}

}  // namespace

// The order of the calls is the registration order, so a plugin added here also needs its place in
// the numbering of platform_plugins.h.
void registerPlatformPlugins(PluginRegistry& registry) {
  registerStatic<DeepLinkPlugin>(registry);
  registerStatic<NetworkReachabilityPlugin>(registry);
  registerStatic<DeviceDetailsPlugin>(registry);
  registerStatic<CloudAnalyticsPlugin>(registry);
  registerStatic<CloudCorePlugin>(registry);
  registerStatic<CloudMessagingPlugin>(registry);
  registerStatic<LocalNoticePlugin>(registry);
  registerStatic<SecretStorePlugin>(registry);
  registerStatic<PackageDetailsPlugin>(registry);
  registerStatic<StandardPathsPlugin>(registry);
  registerStatic<DisplayDetailsPlugin>(registry);
  registerStatic<CrashReportPlugin>(registry);
  registerStatic<ShareSheetPlugin>(registry);
  registerStatic<PreferenceStorePlugin>(registry);
  registerStatic<SqlDatabasePlugin>(registry);
  registerStatic<StatusTrayPlugin>(registry);
  registerStatic<LinkOpenerPlugin>(registry);
  registerStatic<WindowControlPlugin>(registry);
  // The web-view plugin registers by being constructed; nobody keeps the instance.
  WebPanePlugin webPane(registry.registrarForPlugin(WebPanePlugin::className));
}

}  // namespace tvx
