/*
 * Holds the fixed table of plugin class names and channel names that registration code indexes by
 * position.
 */
#include "plugins/plugin_catalog.h"

namespace tvx::plugins {

// The position of an entry is part of its meaning: platform_plugins.cpp picks entries by number,
// so a new one belongs at the end, with kPlatformPluginCount raised to match. A count larger than
// the list would leave null names in the last entries. The deep-link channel name also stands in
// DeepLinkRelay::kChannel.
const std::array<PluginEntry, kPlatformPluginCount> kPlatformPlugins = {{
    {"DeepLinkPlugin", "com.tarvenix.plugins/deep_link"},
    {"NetworkReachabilityPlugin", "com.tarvenix.plugins/network_reachability"},
    {"DeviceDetailsPlugin", "com.tarvenix.plugins/device_details"},
    {"CloudAnalyticsPlugin", "com.tarvenix.plugins/cloud_analytics"},
    {"CloudCorePlugin", "com.tarvenix.plugins/cloud_core"},
    {"CloudMessagingPlugin", "com.tarvenix.plugins/cloud_messaging"},
    {"LocalNoticePlugin", "com.tarvenix.plugins/local_notice"},
    {"SecretStorePlugin", "com.tarvenix.plugins/secret_store"},
    {"PackageDetailsPlugin", "com.tarvenix.plugins/package_details"},
    {"StandardPathsPlugin", "com.tarvenix.plugins/standard_paths"},
    {"DisplayDetailsPlugin", "com.tarvenix.plugins/display_details"},
    {"CrashReportPlugin", "com.tarvenix.plugins/crash_report"},
    {"ShareSheetPlugin", "com.tarvenix.plugins/share_sheet"},
    {"PreferenceStorePlugin", "com.tarvenix.plugins/preference_store"},
    {"SqlDatabasePlugin", "com.tarvenix.plugins/sql_database"},
    {"StatusTrayPlugin", "com.tarvenix.plugins/status_tray"},
    {"LinkOpenerPlugin", "com.tarvenix.plugins/link_opener"},
    {"WindowControlPlugin", "com.tarvenix.plugins/window_control"},
    {"WebPanePlugin", "com.tarvenix.plugins/web_pane"},
}};

}  // namespace tvx::plugins
