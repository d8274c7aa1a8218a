// The host's process-wide objects, bound to the current seed's world: the platform's accessors,
// the shared VPN bridge, the engine's view controller, the platform plugins and the window
// class. A real program binds them once to its platform; the simulation binds a fresh set per
// seed, so that nothing of one seed's host survives into the next.
#include "app/platform_plugins.h"
#include "channel/engine_view_controller.h"
#include "platform/ns_window.h"
#include "platform/platform.h"
#include "vpn/vpn_plugin.h"
#include "world.h"

namespace tvx {

using simulation::World;

namespace platform {

// Each accessor here looks up the current world anew and hands back a reference into it, so a
// reference kept from one seed still points at that seed's world and must not be used in the next.
MainQueue& mainQueue() {
  return World::current().mainQueuePort;
}
Console& standardOutput() {
  return World::current().console;
}
const Bundle& mainBundle() {
  return World::current().bundle;
}
FileSystem& defaultFileManager() {
  return World::current().files;
}
DynamicLoader& dynamicLoader() {
  return World::current().loader;
}
ProcessInfo& processInfo() {
  return World::current().process;
}
NetworkExtension& networkExtension() {
  return World::current().network;
}
SystemLog& systemLog() {
  return World::current().systemLog;
}
Authorization& authorization() {
  return World::current().authorization;
}
JobBless& jobBless() {
  return World::current().jobBless;
}
// The helper model is itself the connection factory, so a connection made through this port
// reaches the simulated daemon.
XpcConnectionFactory& xpcConnections() {
  return World::current().helper;
}
Semaphores& semaphores() {
  return World::current().semaphores;
}

}  // namespace platform

HelperPlatform processHelperPlatform() {
  return World::current().helperPlatform();
}

std::shared_ptr<VPNPlugin> VPNPlugin::shared() {
  return World::current().sharedBridge();
}

// The messenger's address is taken once, at construction: a controller stays tied to the world
// that was current then, unlike the accessors above, which follow the current one.
EngineViewController::EngineViewController() : messenger_(&World::current().messenger) {}

// ---- The platform plugins: each only records that it was registered ----

namespace {

// Appends the class name, so the list keeps the order of the registration calls and shows a plugin
// registered twice as two entries.
template <typename Plugin>
void recordRegistration(PluginRegistrar&) {
  World::current().pluginsRegistered.push_back(Plugin::className);
}

}  // namespace

// Expands to the whole definition of one plugin's registration method, which is why its uses take
// no semicolon. The order of the uses has no effect on the recorded order.
#define TVX_SIMULATED_PLUGIN(Plugin)                               \
  void Plugin::registerWithRegistrar(PluginRegistrar& registrar) { \
    recordRegistration<Plugin>(registrar);                         \
  }
TVX_SIMULATED_PLUGIN(DeepLinkPlugin)
TVX_SIMULATED_PLUGIN(NetworkReachabilityPlugin)
TVX_SIMULATED_PLUGIN(DeviceDetailsPlugin)
TVX_SIMULATED_PLUGIN(CloudAnalyticsPlugin)
TVX_SIMULATED_PLUGIN(CloudCorePlugin)
TVX_SIMULATED_PLUGIN(CloudMessagingPlugin)
TVX_SIMULATED_PLUGIN(LocalNoticePlugin)
TVX_SIMULATED_PLUGIN(SecretStorePlugin)
TVX_SIMULATED_PLUGIN(PackageDetailsPlugin)
TVX_SIMULATED_PLUGIN(StandardPathsPlugin)
TVX_SIMULATED_PLUGIN(DisplayDetailsPlugin)
TVX_SIMULATED_PLUGIN(CrashReportPlugin)
TVX_SIMULATED_PLUGIN(ShareSheetPlugin)
TVX_SIMULATED_PLUGIN(PreferenceStorePlugin)
TVX_SIMULATED_PLUGIN(SqlDatabasePlugin)
TVX_SIMULATED_PLUGIN(StatusTrayPlugin)
TVX_SIMULATED_PLUGIN(LinkOpenerPlugin)
TVX_SIMULATED_PLUGIN(WindowControlPlugin)
#undef TVX_SIMULATED_PLUGIN

WebPanePlugin::WebPanePlugin(PluginRegistrar& registrar) {
  // This plugin registers by being constructed, so the record is made here and not through the
  // macro.
  recordRegistration<WebPanePlugin>(registrar);
}

DeepLink& DeepLinkPlugin::sharedInstance() {
  return World::current().deepLink;
}

// ---- Windows: a record of each, nothing drawn ----

class NSWindowState {
 public:
  // Added to the content height of a titled window only: a content rectangle 600 high gives a
  // frame 628 high, while a borderless one stays at 600.
  static constexpr double kTitleBarHeight = 28;
  NSRect frame;
  NSWindowStyleMask style = NSWindowStyleMaskBorderless;
  std::string title;
  bool visible = false;
  bool key = false;
  std::shared_ptr<NSViewController> contentViewController;
};

NSWindow::NSWindow(NSRect contentRect, NSWindowStyleMask style, NSBackingStoreType, bool)
    : state_(std::make_unique<NSWindowState>()) {
  state_->style = style;
  state_->frame = contentRect;
  if ((style & NSWindowStyleMaskTitled) != 0)
    state_->frame.height += NSWindowState::kTitleBarHeight;
}

// Defined here because the unique_ptr can delete the window state only where that class is
// complete.
NSWindow::~NSWindow() = default;

void NSWindow::awakeFromNib() {}

NSRect NSWindow::frame() const {
  return state_->frame;
}

// Takes the outer frame as it is: no title bar height is added, unlike in the constructor.
void NSWindow::setFrame(NSRect frame, bool) {
  state_->frame = frame;
}

std::shared_ptr<NSViewController> NSWindow::contentViewController() const {
  return state_->contentViewController;
}

void NSWindow::setContentViewController(std::shared_ptr<NSViewController> controller) {
  state_->contentViewController = std::move(controller);
}

bool NSWindow::isVisible() const {
  return state_->visible;
}

void NSWindow::setIsVisible(bool visible) {
  state_->visible = visible;
  // A hidden window is never key. Showing it again through this method does not make it key; only
  // makeKeyAndOrderFront does.
  if (!visible) state_->key = false;
}

void NSWindow::makeKeyAndOrderFront(const void*) {
  state_->visible = true;
  state_->key = true;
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
