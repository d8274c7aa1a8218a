#pragma once

#include "platform/ns_window.h"

namespace tvx {

// The main window. When it wakes from the main interface file it puts the UI engine's view into
// itself (keeping its frame), registers the platform plugins, and opens the host's two
// channels: "com.tarvenix.app/vpn" on the shared VPN bridge, then
// "com.tarvenix.app/inAppUpdate". Main thread.
class MainWindow : public NSWindow {
 public:
  MainWindow(NSRect contentRect, NSWindowStyleMask style, NSBackingStoreType backing, bool defer)
      : NSWindow(contentRect, style, backing, defer) {}

  void awakeFromNib() override;
};

}  // namespace tvx
