/*
 * Implements the window class over a separate NSWindowState record, with nothing drawn. Setters
 * change the record, and changes of visibility are also reported to the application once one has
 * adopted the window. The stored frame is the outer rectangle, title bar included, while the
 * constructor and the view controller supply content sizes. Both therefore add the bar's height
 * for titled windows.
 */
#include "platform/ns_window.h"

#include "appkit/application.h"
#include "appkit/window_state.h"

namespace tvx {

NSWindow::NSWindow(NSRect contentRect, NSWindowStyleMask style, NSBackingStoreType backing,
                   bool defer)
    : state_(std::make_unique<NSWindowState>()) {
  (void)defer;  // the simulated window server makes every window at once
  state_->style = style;
  state_->backing = backing;
  state_->frame = contentRect;
  // y is the bottom edge, so the bar is added on top: a titled window with 600 points of content
  // at y 180 gets height 628 and still starts at 180.
  if ((style & NSWindowStyleMaskTitled) != 0) {
    state_->frame.height += NSWindowState::kTitleBarHeight;
  }
}

// Defined here because the unique_ptr must see the complete NSWindowState to delete it.
NSWindow::~NSWindow() = default;

void NSWindow::awakeFromNib() {
  ++state_->awakeFromNibCount;
}

NSRect NSWindow::frame() const {
  return state_->frame;
}

void NSWindow::setFrame(NSRect frame, bool display) {
  (void)display;  // nothing is drawn
  state_->frame = frame;
}

std::shared_ptr<NSViewController> NSWindow::contentViewController() const {
  return state_->contentViewController;
}

void NSWindow::setContentViewController(std::shared_ptr<NSViewController> controller) {
  state_->contentViewController = std::move(controller);
  // Clearing the controller leaves the frame as it was.
  if (!state_->contentViewController) return;
  // The window takes the size of the controller's view; its top left corner stays put.
  double titleBar =
      (state_->style & NSWindowStyleMaskTitled) != 0 ? NSWindowState::kTitleBarHeight : 0;
  NSRect& frame = state_->frame;
  // The top is taken before the height changes. With y 180 and height 628 it is 808; a view 400
  // high in a titled window gives height 428 and y 380, so the top is 808 again.
  double top = frame.y + frame.height;
  frame.width = state_->contentViewController->viewWidth();
  frame.height = state_->contentViewController->viewHeight() + titleBar;
  frame.y = top - frame.height;
}

bool NSWindow::isVisible() const {
  return state_->visible;
}

void NSWindow::setIsVisible(bool visible) {
  // Without this return, repeating the current value would notify the application again.
  if (visible == state_->visible) return;
  if (visible) {
    state_->visible = true;
    if (state_->application != nullptr) state_->application->windowOrderedFront(*this, false);
  } else {
    state_->visible = false;
    // A hidden window cannot stay key, so both flags are cleared before the application hears of
    // it.
    state_->key = false;
    if (state_->application != nullptr) state_->application->windowOrderedOut(*this);
  }
}

void NSWindow::makeKeyAndOrderFront(const void* sender) {
  (void)sender;
  // There is no early return here as in setIsVisible, so a window already visible is still brought
  // forward. With an application the key flag is left to it; a window on its own marks itself key.
  state_->visible = true;
  if (state_->application != nullptr) {
    state_->application->windowOrderedFront(*this, true);
  } else {
    state_->key = true;
  }
}

bool NSWindow::isKeyWindow() const {
  return state_->key;
}

std::string NSWindow::title() const {
  return state_->title;
}

void NSWindow::setTitle(std::string title) {
  state_->title = std::move(title);
}

NSWindowStyleMask NSWindow::styleMask() const {
  return state_->style;
}

}  // namespace tvx
