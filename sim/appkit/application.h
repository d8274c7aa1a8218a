#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/window_server_event.h"
#include "platform/ns_application.h"

namespace tvx::sim {

// The simulated application object: the windows it lists, which of them is key and in what
// order they stand, its activation, its delegate, and its end. Window-server events arrive
// through handleEvent(). Main thread only.
class Application : public NSApplication {
 public:
  // Ends the process with the given status.
  using Exit = std::function<void(int status)>;
  // Receives one diagnostic line (without line feed).
  using Diagnostics = std::function<void(const std::string& line)>;

  // `exit` defaults to flushing standard output and error and ending the process without
  // running static destructors (long-lived objects are never torn down); `diagnostics` to
  // standard error.
  explicit Application(Exit exit = {}, Diagnostics diagnostics = {});

  // Replaces how the application exits once it has terminated. Before the main queue runs.
  void setExit(Exit exit) { exit_ = std::move(exit); }
  ~Application() override;

  std::vector<std::shared_ptr<NSWindow>> windows() const override { return windows_; }
  bool hasVisibleWindows() const override;
  void activateIgnoringOtherApps(bool ignoringOtherApps) override;
  std::shared_ptr<NSApplicationDelegate> delegate() const override { return delegate_; }
  void setDelegate(std::shared_ptr<NSApplicationDelegate> delegate) override {
    delegate_ = std::move(delegate);
  }
  // Tells the delegate applicationWillTerminate:, then exits with status 0. Once only.
  void terminate(const void* sender) override;

  // Lists `window` as one of the application's windows, at the end of the list; a visible
  // window goes to the front.
  void addWindow(std::shared_ptr<NSWindow> window);

  // Acts on a window-server event:
  // - quit: terminate;
  // - reopen: asks the delegate applicationShouldHandleReopen:hasVisibleWindows:;
  // - closeWindows: closes every visible window; when that closed the last one, asks the
  //   delegate applicationShouldTerminateAfterLastWindowClosed: and terminates on true;
  // - openURL: hands the delegate a web-browsing user activity carrying the link (none when the
  //   event has no link or its text is not an absolute URL).
  void handleEvent(const WindowServerEvent& event);

  // The key window, or null.
  NSWindow* keyWindow() const;
  // The visible windows, front to back.
  std::vector<NSWindow*> orderedWindows() const { return order_; }
  bool isActive() const { return active_; }
  // How often the application was asked to activate.
  int activationCount() const { return activations_; }
  bool isTerminating() const { return terminating_; }

  // Called by windows: `window` came to the front (and became key when `makeKey`), or left
  // the screen.
  void windowOrderedFront(NSWindow& window, bool makeKey);
  void windowOrderedOut(NSWindow& window);

 private:
  void log(const std::string& line) const;
  void closeWindows();

  Exit exit_;
  Diagnostics diagnostics_;
  std::vector<std::shared_ptr<NSWindow>> windows_;
  std::vector<NSWindow*> order_;
  std::shared_ptr<NSApplicationDelegate> delegate_;
  bool active_ = false;
  int activations_ = 0;
  bool terminating_ = false;
};

}  // namespace tvx::sim
