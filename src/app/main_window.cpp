/*
 * Assembles the window's content in awakeFromNib. The controller comes first because its
 * registrars carry the platform plugins and both channels; the base class's wake-up runs last.
 */
#include "app/main_window.h"

#include "app/register_platform_plugins.h"
#include "channel/engine_view_controller.h"
#include "channel/method_channel.h"
#include "update/in_app_update.h"
#include "vpn/vpn_plugin.h"

namespace tvx {

void MainWindow::awakeFromNib() {
  auto controller = std::make_shared<EngineViewController>();
  // Read before the content view controller goes in, since installing one can resize the window to
  // its view.
  const NSRect kept = frame();
  setContentViewController(controller);
  setFrame(kept, true);

  registerPlatformPlugins(*controller);

  const std::string vpnKey(VPNPlugin::kChannelName);
  PluginRegistrar& vpnRegistrar = controller->registrarForPlugin(vpnKey);
  MethodChannel vpnChannel(vpnKey, vpnRegistrar.messenger());
  auto bridge = VPNPlugin::shared();
  vpnRegistrar.addMethodCallDelegate(bridge, vpnChannel);

  InAppUpdate::registerWithRegistrar(
      controller->registrarForPlugin(std::string(InAppUpdate::kChannelName)));

  NSWindow::awakeFromNib();
}

}  // namespace tvx
