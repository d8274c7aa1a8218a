#pragma once

#include <functional>

#include "platform/ns_notification.h"
#include "platform/ns_user_activity.h"

namespace tvx {

class NSApplication;

// Called with the objects that should restore the continued activity. Never called by a
// delegate that restores nothing.
using NSUserActivityRestorationHandler = std::function<void()>;

// The application delegate. Each default stands for a delegate that does not answer: the
// application then behaves as it does on its own. Every callback runs on the main thread.
class NSApplicationDelegate {
 public:
  virtual ~NSApplicationDelegate() = default;

  // Asked when the last visible window has closed; true makes the application terminate.
  virtual bool applicationShouldTerminateAfterLastWindowClosed(NSApplication& sender) {
    (void)sender;
    return false;
  }

  // Told once, just before the process exits; the process exits when this returns.
  virtual void applicationWillTerminate(const NSNotification& notification) { (void)notification; }

  // Asked when the user reopens the application (clicks its icon). `hasVisibleWindows` says
  // whether any window is visible. True lets the application do its own reopen handling.
  virtual bool applicationShouldHandleReopen(NSApplication& sender, bool hasVisibleWindows) {
    (void)sender;
    (void)hasVisibleWindows;
    return true;
  }

  // application:continueUserActivity:restorationHandler: asked to continue `userActivity`
  // (a universal link, for one). True says the delegate handled it.
  virtual bool application(NSApplication& application, const NSUserActivity& userActivity,
                           NSUserActivityRestorationHandler restorationHandler) {
    (void)application;
    (void)userActivity;
    (void)restorationHandler;
    return false;
  }
};

}  // namespace tvx
