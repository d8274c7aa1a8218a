#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ns_window.h"

namespace tvx::testing {

// A window that writes what is done to it into a shared log ("<name> setIsVisible true",
// "<name> makeKeyAndOrderFront", "<name> awakeFromNib"), then lets the platform's window do
// it. `lastSender` keeps the sender of the last makeKeyAndOrderFront. Needs the platform's
// window (the simulated AppKit library) at link time.
class RecordingWindow : public NSWindow {
 public:
  RecordingWindow(std::string windowName, std::shared_ptr<std::vector<std::string>> sharedLog,
                  bool visible = false)
      : NSWindow(NSRect{0, 0, 400, 300}, NSWindowStyleMaskTitled, NSBackingStoreType::buffered,
                 false),
        name(std::move(windowName)),
        log(std::move(sharedLog)) {
    if (visible) NSWindow::setIsVisible(true);
  }

  void setIsVisible(bool visible) override {
    log->push_back(name + " setIsVisible " + (visible ? "true" : "false"));
    NSWindow::setIsVisible(visible);
  }
  void makeKeyAndOrderFront(const void* sender) override {
    log->push_back(name + " makeKeyAndOrderFront");
    lastSender = sender;
    NSWindow::makeKeyAndOrderFront(sender);
  }
  void awakeFromNib() override {
    log->push_back(name + " awakeFromNib");
    NSWindow::awakeFromNib();
  }

  std::string name;
  std::shared_ptr<std::vector<std::string>> log;
  const void* lastSender = nullptr;
};

}  // namespace tvx::testing
