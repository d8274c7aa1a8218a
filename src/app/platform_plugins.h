#pragma once

#include "channel/plugin_registrar.h"
#include "platform/deep_link.h"

namespace tvx {

// The UI engine's platform plugins, in the order the application registers them. Each one
// registers under its own class name (`className`). The first eighteen register through their
// static entry; the web-pane plugin registers by being constructed with its registrar, and the
// registrar keeps alive what it needs, so nobody has to keep the instance. The entries are
// defined by the plugins themselves, which the application links with. Main thread.

// 1. The deep-link plugin: links that open the application.
class DeepLinkPlugin {
 public:
  static constexpr const char* className = "DeepLinkPlugin";
  static void registerWithRegistrar(PluginRegistrar& registrar);
  // The shared instance: takes universal links out of user activities and hands links to
  // the UI layer. Exists before registration; links handed over earlier are delivered once
  // the plugin is registered.
  static DeepLink& sharedInstance();
};

// 2. The network-connectivity plugin.
class NetworkReachabilityPlugin {
 public:
  static constexpr const char* className = "NetworkReachabilityPlugin";
  static void registerWithRegistrar(PluginRegistrar& registrar);
};

// 3. The device-information plugin.
class DeviceDetailsPlugin {
 public:
  static constexpr const char* className = "DeviceDetailsPlugin";
  static void registerWithRegistrar(PluginRegistrar& registrar);
};

// 4. The usage-analytics plugin of the cloud services.
class CloudAnalyticsPlugin {
 public:
  static constexpr const char* className = "CloudAnalyticsPlugin";
  static void registerWithRegistrar(PluginRegistrar& registrar);
};

// 5. The core-configuration plugin of the cloud services.
class CloudCorePlugin {
 public:
  static constexpr const char* className = "CloudCorePlugin";
  static void registerWithRegistrar(PluginRegistrar& registrar);
};

// 6. The push-messaging plugin of the cloud services.
class CloudMessagingPlugin {
 public:
  static constexpr const char* className = "CloudMessagingPlugin";
  static void registerWithRegistrar(PluginRegistrar& registrar);
};

// 7. The local-notifications plugin.
class LocalNoticePlugin {
 public:
  static constexpr const char* className = "LocalNoticePlugin";
  static void registerWithRegistrar(PluginRegistrar& registrar);
};

// 8. The secure-storage plugin.
class SecretStorePlugin {
 public:
  static constexpr const char* className = "SecretStorePlugin";
  static void registerWithRegistrar(PluginRegistrar& registrar);
};

// 9. The package-information plugin.
class PackageDetailsPlugin {
 public:
  static constexpr const char* className = "PackageDetailsPlugin";
  static void registerWithRegistrar(PluginRegistrar& registrar);
};

// 10. The file-system-paths plugin.
class StandardPathsPlugin {
 public:
  static constexpr const char* className = "StandardPathsPlugin";
  static void registerWithRegistrar(PluginRegistrar& registrar);
};

// 11. The screen-information plugin.
class DisplayDetailsPlugin {
 public:
  static constexpr const char* className = "DisplayDetailsPlugin";
  static void registerWithRegistrar(PluginRegistrar& registrar);
};

// 12. The crash-reporting plugin.
class CrashReportPlugin {
 public:
  static constexpr const char* className = "CrashReportPlugin";
  static void registerWithRegistrar(PluginRegistrar& registrar);
};

// 13. The share-sheet plugin.
class ShareSheetPlugin {
 public:
  static constexpr const char* className = "ShareSheetPlugin";
  static void registerWithRegistrar(PluginRegistrar& registrar);
};

// 14. The key-value-preferences plugin.
class PreferenceStorePlugin {
 public:
  static constexpr const char* className = "PreferenceStorePlugin";
  static void registerWithRegistrar(PluginRegistrar& registrar);
};

// 15. The SQLite-database plugin.
class SqlDatabasePlugin {
 public:
  static constexpr const char* className = "SqlDatabasePlugin";
  static void registerWithRegistrar(PluginRegistrar& registrar);
};

// 16. The tray-icon plugin.
class StatusTrayPlugin {
 public:
  static constexpr const char* className = "StatusTrayPlugin";
  static void registerWithRegistrar(PluginRegistrar& registrar);
};

// 17. The URL-launcher plugin.
class LinkOpenerPlugin {
 public:
  static constexpr const char* className = "LinkOpenerPlugin";
  static void registerWithRegistrar(PluginRegistrar& registrar);
};

// 18. The window-manager plugin.
class WindowControlPlugin {
 public:
  static constexpr const char* className = "WindowControlPlugin";
  static void registerWithRegistrar(PluginRegistrar& registrar);
};

// 19. The embedded web-view plugin.
class WebPanePlugin {
 public:
  static constexpr const char* className = "WebPanePlugin";
  explicit WebPanePlugin(PluginRegistrar& registrar);
};

}  // namespace tvx
