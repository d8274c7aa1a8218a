#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/ns_rect.h"
#include "platform/ns_view_controller.h"

namespace tvx {

// Window style bits.
using NSWindowStyleMask = std::uint64_t;
inline constexpr NSWindowStyleMask NSWindowStyleMaskBorderless = 0;
inline constexpr NSWindowStyleMask NSWindowStyleMaskTitled = 1 << 0;
inline constexpr NSWindowStyleMask NSWindowStyleMaskClosable = 1 << 1;
inline constexpr NSWindowStyleMask NSWindowStyleMaskMiniaturizable = 1 << 2;
inline constexpr NSWindowStyleMask NSWindowStyleMaskResizable = 1 << 3;

enum class NSBackingStoreType { retained = 0, nonretained = 1, buffered = 2 };

// The platform's own record of a window (position, visibility, key state, the window server
// it belongs to). Defined by the platform; opaque to the host.
class NSWindowState;

// A window of the application. This class belongs to the platform: its members are defined by
// the platform library the application links with, as a framework class would be. Applications
// derive from it and override what they need (awakeFromNib, the designated initializer), calling
// the base where the platform's behaviour is wanted. Main thread only. Windows live as long as
// the application object that lists them.
class NSWindow {
 public:
  // The designated initializer: a window whose content area is `contentRect`; titled windows
  // add a title bar above it. The window starts hidden.
  NSWindow(NSRect contentRect, NSWindowStyleMask style, NSBackingStoreType backing, bool defer);
  virtual ~NSWindow();
  NSWindow(const NSWindow&) = delete;
  NSWindow& operator=(const NSWindow&) = delete;

  // Called once after the window has been loaded from an interface file, when every object of
  // the file exists and is connected.
  virtual void awakeFromNib();

  // The window's frame, title bar included.
  virtual NSRect frame() const;
  virtual void setFrame(NSRect frame, bool display);

  // The content view controller; setting one resizes the window so that its content area fits
  // the controller's view, keeping the window's top left corner where it was.
  virtual std::shared_ptr<NSViewController> contentViewController() const;
  virtual void setContentViewController(std::shared_ptr<NSViewController> controller);

  virtual bool isVisible() const;
  virtual void setIsVisible(bool visible);

  // Shows the window in front of the application's other windows and makes it the key window.
  // `sender` is the object asking (it may be null).
  virtual void makeKeyAndOrderFront(const void* sender);
  virtual bool isKeyWindow() const;

  virtual std::string title() const;
  virtual void setTitle(std::string title);

  NSWindowStyleMask styleMask() const;

  // The platform's record of this window.
  NSWindowState& platformState() const { return *state_; }

 private:
  std::unique_ptr<NSWindowState> state_;
};

}  // namespace tvx
