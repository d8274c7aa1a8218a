#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ns_application.h"

namespace tvx::testing {

// An application object whose windows the test lists. Records activation and termination, in
// order, into `log` ("activate", "terminate"), which windows may share.
class FakeApplication : public NSApplication {
 public:
  std::vector<std::shared_ptr<NSWindow>> windows() const override { return windowList; }
  bool hasVisibleWindows() const override {
    for (const auto& window : windowList) {
      if (window->isVisible()) return true;
    }
    return false;
  }
  void activateIgnoringOtherApps(bool ignoringOtherApps) override {
    log->push_back(ignoringOtherApps ? "activate" : "activate politely");
  }
  std::shared_ptr<NSApplicationDelegate> delegate() const override { return delegateObject; }
  void setDelegate(std::shared_ptr<NSApplicationDelegate> delegate) override {
    delegateObject = std::move(delegate);
  }
  void terminate(const void* sender) override {
    (void)sender;
    log->push_back("terminate");
  }

  std::vector<std::shared_ptr<NSWindow>> windowList;
  std::shared_ptr<NSApplicationDelegate> delegateObject;
  std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
};

}  // namespace tvx::testing
