// The application shell on the simulated AppKit's windows, with a test messenger in place of
// the engine's and fakes behind the platform's objects. CTest runs each test in a process of
// its own, so each makes the process's one VPN bridge afresh.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app_classes.h"
#include "app/app_delegate.h"
#include "app/main_window.h"
#include "app/platform_plugins.h"
#include "appkit/window_state.h"
#include "channel/engine_view_controller.h"
#include "channel/plugin_registrar.h"
#include "engine/engine.h"
#include "fakes/fake_application.h"
#include "fakes/recording_result.h"
#include "fakes/recording_window.h"
#include "fakes/test_messenger.h"
#include "helper/helper_operations.h"
#include "test_platform.h"
#include "update/in_app_update.h"
#include "vpn/vpn_plugin.h"

namespace tvx::testing {
namespace {

using ::testing::ElementsAre;

// Records the order in which channels get their handlers, and what the window had done by then.
class OrderMessenger : public TestMessenger {
 public:
  void setMessageHandler(const std::string& channel, BinaryMessageHandler handler) override {
    order.push_back(channel);
    if (window != nullptr) awokenAt.push_back(window->platformState().awakeFromNibCount);
    TestMessenger::setMessageHandler(channel, std::move(handler));
  }
  std::vector<std::string> order;
  std::vector<int> awokenAt;
  NSWindow* window = nullptr;
};

OrderMessenger& messenger() {
  static auto* m = new OrderMessenger;
  return *m;
}

const std::vector<std::string> kPluginKeys = {
    "DeepLinkPlugin",       "NetworkReachabilityPlugin", "DeviceDetailsPlugin",
    "CloudAnalyticsPlugin", "CloudCorePlugin",           "CloudMessagingPlugin",
    "LocalNoticePlugin",    "SecretStorePlugin",         "PackageDetailsPlugin",
    "StandardPathsPlugin",  "DisplayDetailsPlugin",      "CrashReportPlugin",
    "ShareSheetPlugin",     "PreferenceStorePlugin",     "SqlDatabasePlugin",
    "StatusTrayPlugin",     "LinkOpenerPlugin",          "WindowControlPlugin",
    "WebPanePlugin"};

MethodReply deliver(const std::string& channel, const MethodCall& call) {
  auto reply = messenger().deliver(channel, MethodCodec::encodeCall(call));
  EXPECT_TRUE(reply.has_value()) << channel << " " << call.method;
  return MethodCodec::decodeReply(reply.value_or(Bytes{})).value();
}

TEST(AppShell, TerminationBeforeTheWindowMakesTheSharedBridgeAndInstallsNothing) {
  auto delegate = std::make_shared<AppDelegate>();
  // Helper mode, and no helper installed: it holds no tunnel, so quitting neither asks the
  // administrator nor connects; the stop signals before the wait begins.
  delegate->applicationWillTerminate(NSNotification{});
  auto bridge = VPNPlugin::shared();
  EXPECT_FALSE(bridge->hasPacketTunnel());
  EXPECT_EQ(bridge, VPNPlugin::shared());
  EXPECT_TRUE(TestPlatform::get().authorization.creates().empty()) << "no installation at quit";
  EXPECT_TRUE(TestPlatform::get().xpc.made.empty()) << "no connection at quit";
}

TEST(AppShell, WakeUpKeepsTheFrameRegistersPluginsThenTheChannelsThenTheBase) {
  sim::Engine::installMessenger(&messenger());
  ClassRegistry registry;
  registerApplicationClasses(registry);
  const NSRect frame{240, 180, 420, 720};
  auto window = std::dynamic_pointer_cast<MainWindow>(registry.windows.make(
      "MainWindow", frame, NSWindowStyleMaskTitled | NSWindowStyleMaskClosable,
      NSBackingStoreType::buffered, false));
  ASSERT_NE(window, nullptr);
  const NSRect before = window->frame();
  messenger().window = window.get();
  // The messenger outlives the window: it forgets the window when this test ends, however it
  // ends, so that a later test's handlers never read a destroyed window.
  struct ForgetWindow {
    ~ForgetWindow() { messenger().window = nullptr; }
  } forgetWindow;

  // The termination path asks for the bridge first; the channel then reaches that one. From
  // here on the helper can be installed, and the bridge caches its one connection.
  AppDelegate().applicationWillTerminate(NSNotification{});
  TestPlatform::get().authorization.rightsStatus = errAuthorizationSuccess;
  VPNPlugin::shared()->handleMethodCall(
      {"set_rules", Value(ValueMap{{Value("rules"), Value("a")}})}, RecordingResult().result());
  window->awakeFromNib();

  EXPECT_EQ(window->frame(), before) << "the frame survives setting the content";
  auto controller =
      std::dynamic_pointer_cast<EngineViewController>(window->contentViewController());
  ASSERT_NE(controller, nullptr);
  std::vector<std::string> keys = kPluginKeys;
  keys.push_back("com.tarvenix.app/vpn");
  keys.push_back("com.tarvenix.app/inAppUpdate");
  EXPECT_EQ(controller->pluginKeys(), keys);

  // Handlers: the plugins' channels, then the VPN channel, then the update channel, all before
  // the base's awakeFromNib, which runs once, last.
  const auto& order = messenger().order;
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[order.size() - 2], "com.tarvenix.app/vpn");
  EXPECT_EQ(order.back(), "com.tarvenix.app/inAppUpdate");
  for (int count : messenger().awokenAt) EXPECT_EQ(count, 0);
  EXPECT_EQ(window->platformState().awakeFromNibCount, 1);

  // The VPN channel's handler is the shared bridge: settings given through the channel go to
  // the helper through the same cached connection as the ones given directly.
  // It waits for the helper's answer, which the fake connection never gives.
  EXPECT_FALSE(messenger().deliver(
      "com.tarvenix.app/vpn",
      MethodCodec::encodeCall(
          {"set_force_routing", Value(ValueMap{{Value("state"), Value("off")}})})));
  const auto& made = TestPlatform::get().xpc.made;
  const Value core(*TestPlatform::get().bundle.frameworks + "/core.dylib");
  ASSERT_EQ(made.size(), 1u);
  ASSERT_EQ(made[0].connection->sentCount(), 2u);
  EXPECT_EQ(
      made[0].connection->body(0),
      (ValueList{Value(std::string(helper_operations::SetRule::selector)), core, Value("a")}));
  EXPECT_EQ(
      made[0].connection->body(1),
      (ValueList{Value(std::string(helper_operations::SetForce::selector)), core, Value("off")}));
  EXPECT_EQ(deliver("com.tarvenix.app/vpn", {"get_status", std::nullopt}),
            MethodReply{NotImplementedReply{}});
  EXPECT_EQ(deliver("com.tarvenix.app/inAppUpdate", {"inAppUpdate", std::nullopt}),
            (MethodReply{ChannelError{"INVALID_ARGUMENT", "Invalid arguments", std::nullopt}}));
}

TEST(AppShell, TheBridgesOwnRegistrationOpensTheChannelOnTheSharedInstance) {
  TestMessenger other;
  MessengerRegistrar registrar(other);
  VPNPlugin::registerWithRegistrar(registrar);
  ASSERT_EQ(other.handlers.count("com.tarvenix.app/vpn"), 1u);
  // Answered by the shared bridge: "print" writes through the platform's standard output.
  std::size_t before = TestPlatform::get().console.lines().size();
  auto reply = other.deliver(
      "com.tarvenix.app/vpn",
      MethodCodec::encodeCall({"print", Value(ValueMap{{Value("message"), Value("registered")}})}));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(MethodCodec::decodeReply(*reply).value(), MethodReply{SuccessReply{}});
  ASSERT_EQ(TestPlatform::get().console.lines().size(), before + 1);
  EXPECT_EQ(TestPlatform::get().console.lines().back(), "registered");
}

TEST(AppShell, UniversalLinksGoToTheDeepLinkPluginAndTheAnswerIsFalse) {
  MessengerRegistrar registrar(messenger());
  DeepLinkPlugin::registerWithRegistrar(registrar);
  AppDelegate delegate;
  FakeApplication app;
  std::size_t sentBefore = messenger().sent.size();

  NSUserActivity withLink{NSUserActivityTypeBrowsingWeb,
                          NSURL::URLWithString("https://tarvenix.example/open?x=1")};
  bool restored = false;
  EXPECT_FALSE(delegate.application(app, withLink, [&restored] { restored = true; }));
  ASSERT_EQ(messenger().sent.size(), sentBefore + 1);
  const auto& sent = messenger().sent.back();
  EXPECT_EQ(sent.channel, "com.tarvenix.plugins/deep_link");
  EXPECT_EQ(MethodCodec::decodeCall(sent.message).value().arguments,
            std::optional<Value>(Value("https://tarvenix.example/open?x=1")));

  NSUserActivity withoutLink{NSUserActivityTypeBrowsingWeb, std::nullopt};
  EXPECT_FALSE(delegate.application(app, withoutLink, [&restored] { restored = true; }));
  EXPECT_EQ(messenger().sent.size(), sentBefore + 1) << "nothing handed over";
  EXPECT_FALSE(restored);
}

TEST(AppShell, ClosingTheLastWindowDoesNotQuit) {
  AppDelegate delegate;
  FakeApplication app;
  EXPECT_FALSE(delegate.applicationShouldTerminateAfterLastWindowClosed(app));
}

TEST(AppShell, Reopen) {
  struct Case {
    const char* name;
    std::vector<bool> visible;
    bool reportVisible;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"no visible window shows every window and activates once per window",
       {false, true, false},
       false,
       {"w0 setIsVisible true", "w0 makeKeyAndOrderFront", "activate", "w1 makeKeyAndOrderFront",
        "activate", "w2 setIsVisible true", "w2 makeKeyAndOrderFront", "activate"}},
      {"a visible window changes nothing", {false, true}, true, {}},
      {"no windows at all does nothing", {}, false, {}},
  };
  for (const auto& c : cases) {
    auto delegate = std::make_shared<AppDelegate>();
    FakeApplication app;
    std::vector<std::shared_ptr<RecordingWindow>> windows;
    const char* names[] = {"w0", "w1", "w2"};
    for (std::size_t i = 0; i < c.visible.size(); ++i) {
      windows.push_back(std::make_shared<RecordingWindow>(names[i], app.log, c.visible[i]));
      app.windowList.push_back(windows.back());
    }
    EXPECT_TRUE(delegate->applicationShouldHandleReopen(app, c.reportVisible)) << c.name;
    EXPECT_EQ(*app.log, c.log) << c.name;
    for (const auto& window : windows) {
      if (!c.log.empty()) {
        EXPECT_TRUE(window->isVisible()) << c.name;
        EXPECT_EQ(window->lastSender, delegate.get()) << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace tvx::testing
