/*
 * Simulates an application object that shares ownership of its windows in windows_ and keeps plain
 * pointers to those on screen, front to back, in order_. Windows report their moves through
 * windowOrderedFront() and windowOrderedOut(), while events come in through handleEvent() and lead
 * to the delegate, to closing windows or to terminate(). Once terminating_ is set it stays set, so
 * later events and calls of terminate() do nothing even when exit_ returns.
 */
#include "appkit/application.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "appkit/window_state.h"
#include "runtime/diagnostic.h"

namespace tvx::sim {

Application::Application(Exit exit, Diagnostics diagnostics)
    : exit_(std::move(exit)), diagnostics_(std::move(diagnostics)) {
  if (!exit_) {
    exit_ = [](int status) {
      // _Exit need not flush stdio buffers, so the last lines could be lost without this.
      std::fflush(nullptr);
      std::_Exit(status);
    };
  }
}

Application::~Application() {
  // Windows are shared and may outlive the application; their pointer back to it must not dangle.
  for (const auto& window : windows_) window->platformState().application = nullptr;
}

void Application::log(const std::string& line) const {
  if (diagnostics_) {
    diagnostics_(line);
    return;
  }
  diagnostic("appkit: " + line);
}

bool Application::hasVisibleWindows() const {
  return std::any_of(windows_.begin(), windows_.end(),
                     [](const auto& window) { return window->isVisible(); });
}

void Application::activateIgnoringOtherApps(bool ignoringOtherApps) {
  (void)ignoringOtherApps;  // no other application runs on the simulated machine
  ++activations_;
  active_ = true;
}

void Application::terminate(const void* sender) {
  (void)sender;
  if (terminating_) return;
  // Set before the delegate is told, so that a terminate() from within applicationWillTerminate
  // does not start over.
  terminating_ = true;
  log("terminating");
  if (delegate_) {
    delegate_->applicationWillTerminate(NSNotification{NSApplicationWillTerminateNotification});
  }
  exit_(0);
}

void Application::addWindow(std::shared_ptr<NSWindow> window) {
  if (!window || std::find(windows_.begin(), windows_.end(), window) != windows_.end()) return;
  window->platformState().application = this;
  windows_.push_back(window);
  // A window already visible takes its place in order_ now, but being listed does not make it key.
  if (window->isVisible()) windowOrderedFront(*window, false);
}

NSWindow* Application::keyWindow() const {
  for (const auto& window : windows_) {
    if (window->platformState().key) return window.get();
  }
  return nullptr;
}

void Application::windowOrderedFront(NSWindow& window, bool makeKey) {
  // Taken out first so that a window stands in the order once: with A before B, bringing B to the
  // front gives B, A.
  order_.erase(std::remove(order_.begin(), order_.end(), &window), order_.end());
  order_.insert(order_.begin(), &window);
  if (!makeKey) return;
  // The flag is cleared on the listed windows first, since keyWindow() returns the first one that
  // has it.
  for (const auto& other : windows_) other->platformState().key = false;
  window.platformState().key = true;
}

void Application::windowOrderedOut(NSWindow& window) {
  order_.erase(std::remove(order_.begin(), order_.end(), &window), order_.end());
}

void Application::handleEvent(const WindowServerEvent& event) {
  if (terminating_) return;
  switch (event.kind) {
    case WindowServerEvent::Kind::quit:
      log("quit");
      terminate(nullptr);
      return;
    case WindowServerEvent::Kind::reopen: {
      bool visible = hasVisibleWindows();
      log(std::string("reopen (visible windows: ") + (visible ? "yes" : "no") + ")");
      // With no delegate, or a delegate that lets it, the application would deminiaturize a
      // window here; nothing is ever minimized on the simulated machine.
      if (delegate_) delegate_->applicationShouldHandleReopen(*this, visible);
      return;
    }
    case WindowServerEvent::Kind::closeWindows:
      log("close windows");
      closeWindows();
      return;
    case WindowServerEvent::Kind::openURL: {
      NSUserActivity activity{NSUserActivityTypeBrowsingWeb, std::nullopt};
      if (event.url) {
        activity.webpageURL = NSURL::URLWithString(*event.url);
        // The link itself is not written out: it may carry anything.
        if (!activity.webpageURL) log("open-url: not an absolute URL; the activity carries none");
      }
      log(std::string("continue user activity (") + (activity.webpageURL ? "with" : "without") +
          " a link)");
      if (delegate_) delegate_->application(*this, activity, [] {});
      return;
    }
  }
}

void Application::closeWindows() {
  bool closedAny = false;
  // Walks windows_ and not order_, which windowOrderedOut() changes as windows leave the screen.
  for (const auto& window : windows_) {
    if (!window->isVisible()) continue;
    window->setIsVisible(false);
    closedAny = true;
  }
  // The delegate is asked only when this call closed a window and none is left: with no visible
  // window at the start, closedAny stays false and the application goes on.
  if (!closedAny || hasVisibleWindows() || !delegate_) return;
  if (delegate_->applicationShouldTerminateAfterLastWindowClosed(*this)) terminate(nullptr);
}

}  // namespace tvx::sim
