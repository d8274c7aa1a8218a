// A small application on the simulated AppKit, for driving the platform from outside: its
// delegate and window write what happens to standard output, and its channels let a test ask
// for the application's state.

#include <cstdio>
#include <memory>
#include <string>

#include "app/platform_plugins.h"
#include "appkit/application.h"
#include "appkit/launch_context.h"
#include "channel/engine_app_delegate.h"
#include "channel/engine_view_controller.h"
#include "platform/class_registry.h"
#include "platform/ns_application_main.h"

namespace {

using namespace tvx;

// The flush matters when standard output is a file or a pipe: the line would otherwise wait in the
// buffer, and be lost if the process were killed.
void say(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

class ProbeDelegate : public EngineAppDelegate {
 public:
  bool applicationShouldTerminateAfterLastWindowClosed(NSApplication&) override {
    say("probe: last window closed");
    // Keeps the application running without a visible window, which is the state a later reopen
    // event needs.
    return false;
  }
  void applicationWillTerminate(const NSNotification& notification) override {
    say("probe: will terminate (" + notification.name + ")");
  }
  bool applicationShouldHandleReopen(NSApplication& application, bool visible) override {
    say(std::string("probe: reopen, visible windows: ") + (visible ? "yes" : "no"));
    // With a window on screen nothing is changed, so the activation count stays as it was.
    if (visible) return true;
    for (const auto& window : application.windows()) {
      // Activation happens once per window, not once per reopen: two windows raise the count by
      // two, and the last one in the list ends up as the key window. The tests rely on both.
      if (!window->isVisible()) window->setIsVisible(true);
      window->makeKeyAndOrderFront(this);
      application.activateIgnoringOtherApps(true);
    }
    return true;
  }
  bool application(NSApplication&, const NSUserActivity& activity,
                   NSUserActivityRestorationHandler) override {
    auto link = DeepLinkPlugin::sharedInstance().universalLink(activity);
    say(std::string("probe: continue activity ") + (link ? "with a link" : "without a link"));
    // Hands the link to the shared plugin, which every window registers in awakeFromNib(); without
    // a link only the line above is written.
    if (link) DeepLinkPlugin::sharedInstance().handleLink(link->absoluteString());
    return false;
  }
};

// Answers "state" with a text describing the application, "options" with the authorization
// answer, anything else by echoing its method name.
class ProbeChannel : public MethodCallDelegate {
 public:
  // Answers before it returns. "state" and "options" leave no line in the output, so a test can
  // ask for them without disturbing what it later compares.
  void handleMethodCall(const MethodCall& call, std::unique_ptr<MethodResult> result) override {
    auto* context = sim::LaunchContext::current();
    if (call.method == "state") {
      const auto& app = *context->application;
      int visible = 0;
      for (const auto& window : app.windows()) visible += window->isVisible() ? 1 : 0;
      result->success("windows=" + std::to_string(app.windows().size()) +
                      " visible=" + std::to_string(visible) +
                      " activations=" + std::to_string(app.activationCount()) +
                      " key=" + (app.keyWindow() ? app.keyWindow()->title() : "none"));
    } else if (call.method == "options") {
      // Indexed by the enum's numeric value, so the order here must follow that of the enum, and a
      // new value there needs a text here.
      const char* answers[] = {"allow", "deny", "cancel"};
      result->success(answers[static_cast<int>(context->options.authorization)]);
    } else {
      say("probe: called " + call.method);
      result->success(call.method);
    }
  }
};

class ProbeWindow : public NSWindow {
 public:
  using NSWindow::NSWindow;
  // Gives each window its own controller, with the deep link plugin and the probe channel
  // registered on it, while the interface file is being loaded.
  void awakeFromNib() override {
    auto controller = std::make_shared<EngineViewController>();
    // Setting a content view controller can resize a window, so the frame is saved before and put
    // back after; otherwise the size from the interface file could be lost.
    NSRect frame = this->frame();
    setContentViewController(controller);
    setFrame(frame, true);
    DeepLinkPlugin::registerWithRegistrar(
        controller->registrarForPlugin(DeepLinkPlugin::className));
    PluginRegistrar& registrar = controller->registrarForPlugin("probe");
    MethodChannel channel("probe/app", registrar.messenger());
    registrar.addMethodCallDelegate(std::make_shared<ProbeChannel>(), channel);
    say("probe: " + title() + " awoke");
    NSWindow::awakeFromNib();
  }
};

}  // namespace

int main(int argc, char* argv[]) {
  // Both classes must be registered before NSApplicationMain runs, because the interface file
  // refers to them by these names. A name changed here has to be changed there too.
  auto& registry = tvx::ClassRegistry::shared();
  registry.delegates.registerClass("ProbeDelegate",
                                   [] { return std::make_shared<ProbeDelegate>(); });
  registry.windows.registerClass("ProbeWindow", [](tvx::NSRect rect, tvx::NSWindowStyleMask style,
                                                   tvx::NSBackingStoreType backing, bool defer) {
    return std::make_shared<ProbeWindow>(rect, style, backing, defer);
  });
  return tvx::NSApplicationMain(argc, argv);
}
