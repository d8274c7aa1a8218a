#pragma once

#include <memory>
#include <string>

#include "platform/ns_window.h"

namespace tvx::sim {
class Application;
}  // namespace tvx::sim

namespace tvx {

// The simulated platform's record of one window. Main thread.
class NSWindowState {
 public:
  // Height of a titled window's title bar, in points.
  static constexpr double kTitleBarHeight = 28;

  NSRect frame;
  NSWindowStyleMask style = NSWindowStyleMaskBorderless;
  NSBackingStoreType backing = NSBackingStoreType::buffered;
  std::string title;
  bool visible = false;
  bool key = false;
  std::shared_ptr<NSViewController> contentViewController;
  // How often the platform's awakeFromNib has run for this window.
  int awakeFromNibCount = 0;
  // The application that lists the window; null until one adopts it.
  sim::Application* application = nullptr;
};

}  // namespace tvx
