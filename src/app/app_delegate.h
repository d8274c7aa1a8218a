#pragma once

#include "channel/engine_app_delegate.h"
#include "platform/ns_application.h"
#include "platform/ns_notification.h"
#include "platform/ns_user_activity.h"

namespace tvx {

// The application delegate: the application stays open when its last window closes, shows its
// windows on reopen, hands universal links to the deep-link plugin, and in helper mode has the
// tunnel switched off before the process exits. Made once by the main interface file; every
// callback runs on the main thread.
class AppDelegate : public EngineAppDelegate {
 public:
  // Longest wait for the helper's answer at quit.
  static constexpr double kTerminationWaitSeconds = 5.0;

  bool applicationShouldTerminateAfterLastWindowClosed(NSApplication& sender) override;
  void applicationWillTerminate(const NSNotification& notification) override;
  bool applicationShouldHandleReopen(NSApplication& sender, bool hasVisibleWindows) override;
  bool application(NSApplication& application, const NSUserActivity& userActivity,
                   NSUserActivityRestorationHandler restorationHandler) override;
};

}  // namespace tvx
