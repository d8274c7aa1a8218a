#include "app/app_delegate.h"

#include <chrono>

#include "app/platform_plugins.h"
#include "platform/ns_window.h"
#include "platform/platform.h"
#include "vpn/vpn_plugin.h"

namespace tvx {

bool AppDelegate::applicationShouldTerminateAfterLastWindowClosed(NSApplication&) {
  return false;
}

void AppDelegate::applicationWillTerminate(const NSNotification&) {
  auto bridge = VPNPlugin::shared();
  if (bridge->hasPacketTunnel()) return;
  // Shared with the stop, whose answer may come after this wait has given up.
  std::shared_ptr<Semaphore> done = platform::semaphores().make(0);
  bridge->stopAtTermination(done);
  // Signalled by the helper's answer, or already before the wait when the helper cannot be
  // reached; the outcome is not looked at.
  (void)done->wait(std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(kTerminationWaitSeconds)));
}

bool AppDelegate::applicationShouldHandleReopen(NSApplication& sender, bool hasVisibleWindows) {
  if (hasVisibleWindows) return true;
  for (const auto& window : sender.windows()) {
    if (!window->isVisible()) window->setIsVisible(true);
    window->makeKeyAndOrderFront(this);
    sender.activateIgnoringOtherApps(true);
  }
  return true;
}

bool AppDelegate::application(NSApplication&, const NSUserActivity& userActivity,
                              NSUserActivityRestorationHandler) {
  DeepLink& deepLink = DeepLinkPlugin::sharedInstance();
  auto link = deepLink.universalLink(userActivity);
  if (!link) return false;
  deepLink.handleLink(link->absoluteString());
  return false;
}

}  // namespace tvx
