#pragma once

#include <memory>
#include <vector>

#include "platform/ns_application_delegate.h"
#include "platform/ns_window.h"

namespace tvx {

// The shared application object: its windows, its activation, its delegate and its end.
// Main thread only.
class NSApplication {
 public:
  virtual ~NSApplication() = default;

  // The application's windows, visible or not, in the order they were added.
  virtual std::vector<std::shared_ptr<NSWindow>> windows() const = 0;

  // Whether any of the application's windows is visible.
  virtual bool hasVisibleWindows() const = 0;

  // Makes this the active application; with `ignoringOtherApps` true even when another
  // application is active.
  virtual void activateIgnoringOtherApps(bool ignoringOtherApps) = 0;

  // The delegate (empty until one is set); the application keeps it alive.
  virtual std::shared_ptr<NSApplicationDelegate> delegate() const = 0;
  virtual void setDelegate(std::shared_ptr<NSApplicationDelegate> delegate) = 0;

  // Ends the application: tells the delegate applicationWillTerminate: and then exits the
  // process with status 0. Later calls, once termination has begun, do nothing.
  virtual void terminate(const void* sender) = 0;
};

}  // namespace tvx
