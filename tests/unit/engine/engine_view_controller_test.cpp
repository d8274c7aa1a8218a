/*
 * Checks that a view controller gives plugins their registrars and connects them to a messenger.
 * The messenger is either passed in or taken from what is installed process-wide when the
 * controller is made. Calls delivered to that messenger reach the delegate a plugin added, and its
 * result travels back as an encoded reply. Tests that install an engine or messenger must take it
 * out again, since that state outlives them.
 */
#include "channel/engine_view_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "fakes/manual_main_queue.h"
#include "fakes/recording_result.h"
#include "fakes/test_messenger.h"

namespace tvx {
namespace {

using ::testing::ElementsAre;

class Echo : public MethodCallDelegate {
 public:
  void handleMethodCall(const MethodCall& call, std::unique_ptr<MethodResult> result) override {
    result->success(call.method);
  }
};

TEST(EngineViewController, HandsOutOneRegistrarPerKeyOverItsMessenger) {
  testing::TestMessenger messenger;
  EngineViewController controller(messenger);
  PluginRegistrar& a = controller.registrarForPlugin("DeepLinkPlugin");
  PluginRegistrar& b = controller.registrarForPlugin("com.tarvenix.app/vpn");
  EXPECT_NE(&a, &b);
  EXPECT_EQ(&controller.registrarForPlugin("DeepLinkPlugin"), &a);
  EXPECT_EQ(&a.messenger(), &messenger);
  EXPECT_THAT(controller.pluginKeys(), ElementsAre("DeepLinkPlugin", "com.tarvenix.app/vpn"));
  EXPECT_TRUE(controller.hasPlugin("DeepLinkPlugin"));
  // Keys are compared exactly, so a difference in case makes another key.
  EXPECT_FALSE(controller.hasPlugin("deeplinkplugin"));
}

TEST(EngineViewController, ARegistrarKeepsItsDelegateAliveAndRoutesCallsToIt) {
  testing::TestMessenger messenger;
  EngineViewController controller(messenger);
  std::weak_ptr<Echo> watch;
  {
    auto echo = std::make_shared<Echo>();
    watch = echo;
    MethodChannel channel("test/echo", messenger);
    controller.registrarForPlugin("Echo").addMethodCallDelegate(echo, channel);
  }
  // The test's own pointer and the channel object ended with the block. The delegate is alive only
  // because registering it stored a shared pointer, and the channel object need not outlive the
  // registration.
  EXPECT_FALSE(watch.expired());
  auto reply = messenger.deliver("test/echo", MethodCodec::encodeCall({"ping", std::nullopt}));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(MethodCodec::decodeReply(*reply).value(), MethodReply(SuccessReply{Value("ping")}));
}

TEST(EngineViewController, MadeWithNoArgumentsItSpeaksOverTheInstalledEngine) {
  testing::ManualMainQueue queue;
  sim::Engine engine(queue);
  sim::Engine::install(&engine);
  EngineViewController controller;
  EXPECT_EQ(&controller.messenger(), &engine.messenger());
  EXPECT_EQ(&controller.registrarForPlugin("X").messenger(), &engine.messenger());
  // Uninstalled while the controller still exists. The engine itself lives until the end of the
  // test, so the controller's messenger stays valid.
  sim::Engine::install(nullptr);
  EXPECT_GT(controller.viewWidth(), 0);

  testing::TestMessenger stand;
  // A messenger alone is enough for the default constructor; no engine is installed here.
  sim::Engine::installMessenger(&stand);
  EngineViewController another;
  EXPECT_EQ(&another.messenger(), &stand);
  sim::Engine::installMessenger(nullptr);
}

TEST(EngineViewControllerDeathTest, MadeBeforeAnEngineIsInstalledIsAFault) {
  // The statement runs in a child process, which has to die with this text on stderr. It needs a
  // process with neither an engine nor a messenger installed.
  EXPECT_DEATH({ EngineViewController controller; }, "before an engine was installed");
}

}  // namespace
}  // namespace tvx
