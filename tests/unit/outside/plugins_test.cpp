/*
 * Checks that the platform plugins register under the names and channels of their catalog, and how
 * the deep link relay passes links to the UI. A fake messenger stands in for the engine: plugins
 * and relay install their handlers in it, calls are delivered to it as encoded messages, and what
 * the relay sends is read back from its `sent` list. The catalog tests register through a
 * controller, which keeps the plugin keys in order, and so use the process-wide deep link
 * instance. The relay tests build a relay of their own, so links held by one test cannot reach the
 * next.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/platform_plugins.h"
#include "channel/engine_view_controller.h"
#include "fakes/test_messenger.h"
#include "plugins/deep_link_relay.h"
#include "plugins/plugin_catalog.h"

namespace tvx::plugins {
namespace {

using ::testing::ElementsAre;

// The answer of a call, or nullopt when the channel has no handler or nothing answered.
std::optional<MethodReply> call(testing::TestMessenger& messenger, const std::string& channel,
                                const std::string& method,
                                std::optional<Value> arguments = std::nullopt) {
  // The call goes through the codec both ways, as a real one would. Because a missing reply
  // becomes nullopt, comparing the result with any MethodReply also fails when the channel has no
  // handler.
  auto reply = messenger.deliver(channel, MethodCodec::encodeCall({method, std::move(arguments)}));
  if (!reply) return std::nullopt;
  return MethodCodec::decodeReply(*reply).value();
}

// Registers all nineteen the way the main window does, in table order, each under its class
// name; the web-pane plugin by construction.
void registerAll(PluginRegistry& registry) {
  // The order is part of what is tested: the controller's keys are compared with the catalog index
  // by index, so a new plugin has to be added here at the same position as in kPlatformPlugins.
  DeepLinkPlugin::registerWithRegistrar(registry.registrarForPlugin(DeepLinkPlugin::className));
  NetworkReachabilityPlugin::registerWithRegistrar(
      registry.registrarForPlugin(NetworkReachabilityPlugin::className));
  DeviceDetailsPlugin::registerWithRegistrar(
      registry.registrarForPlugin(DeviceDetailsPlugin::className));
  CloudAnalyticsPlugin::registerWithRegistrar(
      registry.registrarForPlugin(CloudAnalyticsPlugin::className));
  CloudCorePlugin::registerWithRegistrar(registry.registrarForPlugin(CloudCorePlugin::className));
  CloudMessagingPlugin::registerWithRegistrar(
      registry.registrarForPlugin(CloudMessagingPlugin::className));
  LocalNoticePlugin::registerWithRegistrar(
      registry.registrarForPlugin(LocalNoticePlugin::className));
  SecretStorePlugin::registerWithRegistrar(
      registry.registrarForPlugin(SecretStorePlugin::className));
  PackageDetailsPlugin::registerWithRegistrar(
      registry.registrarForPlugin(PackageDetailsPlugin::className));
  StandardPathsPlugin::registerWithRegistrar(
      registry.registrarForPlugin(StandardPathsPlugin::className));
  DisplayDetailsPlugin::registerWithRegistrar(
      registry.registrarForPlugin(DisplayDetailsPlugin::className));
  CrashReportPlugin::registerWithRegistrar(
      registry.registrarForPlugin(CrashReportPlugin::className));
  ShareSheetPlugin::registerWithRegistrar(registry.registrarForPlugin(ShareSheetPlugin::className));
  PreferenceStorePlugin::registerWithRegistrar(
      registry.registrarForPlugin(PreferenceStorePlugin::className));
  SqlDatabasePlugin::registerWithRegistrar(
      registry.registrarForPlugin(SqlDatabasePlugin::className));
  StatusTrayPlugin::registerWithRegistrar(registry.registrarForPlugin(StatusTrayPlugin::className));
  LinkOpenerPlugin::registerWithRegistrar(registry.registrarForPlugin(LinkOpenerPlugin::className));
  WindowControlPlugin::registerWithRegistrar(
      registry.registrarForPlugin(WindowControlPlugin::className));
  // This instance is a local and is destroyed when the function returns, so whatever the tests
  // find on its channel afterwards has to live without it.
  WebPanePlugin plugin(registry.registrarForPlugin(WebPanePlugin::className));
}

TEST(PlatformPlugins, TheCatalogHasNineteenDistinctClassesAndChannels) {
  std::set<std::string> classes;
  std::set<std::string> channels;
  // The sets hold std::string, so names are compared by their text and not by pointer. A duplicate
  // is dropped on insertion and leaves the set smaller than the table.
  for (const auto& entry : kPlatformPlugins) {
    classes.insert(entry.className);
    channels.insert(entry.channel);
  }
  EXPECT_EQ(classes.size(), kPlatformPlugins.size());
  EXPECT_EQ(channels.size(), kPlatformPlugins.size());
  EXPECT_STREQ(kPlatformPlugins.front().className, DeepLinkPlugin::className);
  EXPECT_STREQ(kPlatformPlugins.front().channel, DeepLinkRelay::kChannel);
  EXPECT_STREQ(kPlatformPlugins.back().className, WebPanePlugin::className);
}

TEST(PlatformPlugins, EachRegistersItsOwnChannelAndTheWebPaneOutlivesItsInstance) {
  testing::TestMessenger messenger;
  EngineViewController controller(messenger);
  registerAll(controller);
  // Asserted rather than expected, because the loop indexes pluginKeys() up to the size of the
  // catalog.
  ASSERT_EQ(controller.pluginKeys().size(), kPlatformPlugins.size());
  for (std::size_t i = 0; i < kPlatformPlugins.size(); ++i) {
    EXPECT_EQ(controller.pluginKeys()[i], kPlatformPlugins[i].className);
    EXPECT_EQ(messenger.handlers.count(kPlatformPlugins[i].channel), 1u)
        << kPlatformPlugins[i].channel;
  }
  // Together with the loop this rules out extra channels: each catalog channel has a handler, and
  // there are no more handlers than entries.
  EXPECT_EQ(messenger.handlers.size(), kPlatformPlugins.size());
}

TEST(PlatformPlugins, StandInsAnswerEveryCallNotImplemented) {
  testing::TestMessenger messenger;
  EngineViewController controller(messenger);
  registerAll(controller);
  // Starts at 1 because entry 0 is the deep link plugin, which has a working handler and is tested
  // through the relay below. The empty method name must get the same answer as any other.
  for (std::size_t i = 1; i < kPlatformPlugins.size(); ++i) {
    for (const char* method : {"getAll", "show", ""}) {
      auto reply = call(messenger, kPlatformPlugins[i].channel, method, Value("x"));
      EXPECT_EQ(reply, MethodReply(NotImplementedReply{})) << kPlatformPlugins[i].channel;
    }
  }
}

TEST(PlatformPlugins, TheSharedDeepLinkInstanceIsTheOneTheEntryRegisters) {
  testing::TestMessenger messenger;
  EngineViewController controller(messenger);
  DeepLinkPlugin::registerWithRegistrar(controller.registrarForPlugin(DeepLinkPlugin::className));
  DeepLinkPlugin::sharedInstance().handleLink("https://tarvenix.com/shared");
  ASSERT_FALSE(messenger.sent.empty());
  // Looks at the last message, not at the number sent, since the shared instance lives as long as
  // the program and may hold links from before this test.
  EXPECT_EQ(messenger.sent.back().channel, DeepLinkRelay::kChannel);
  EXPECT_EQ(&DeepLinkPlugin::sharedInstance(), DeepLinkRelay::shared().get());
}

class DeepLinkRelayTest : public ::testing::Test {
 protected:
  MethodCall sentCall(std::size_t i) {
    EXPECT_EQ(messenger.sent.at(i).channel, DeepLinkRelay::kChannel);
    return MethodCodec::decodeCall(messenger.sent.at(i).message).value();
  }

  testing::TestMessenger messenger;
  MessengerRegistrar registrar{messenger};
  std::shared_ptr<DeepLinkRelay> relay = std::make_shared<DeepLinkRelay>();
};

// Both conditions have to hold: the web browsing type without a URL gives nothing, and neither
// does another activity type with a perfectly good URL.
TEST_F(DeepLinkRelayTest, ExtractsTheLinkOfAWebBrowsingActivityOnly) {
  auto url = NSURL::URLWithString("https://tarvenix.com/invite?c=1");
  EXPECT_EQ(relay->universalLink({NSUserActivityTypeBrowsingWeb, url}), url);
  EXPECT_EQ(relay->universalLink({NSUserActivityTypeBrowsingWeb, std::nullopt}), std::nullopt);
  EXPECT_EQ(relay->universalLink({"com.tarvenix.handoff", url}), std::nullopt);
}

TEST_F(DeepLinkRelayTest, HandsEachLinkToTheUiAsALinkCallWithTheTextAsArguments) {
  relay->attach(registrar);
  relay->handleLink("https://tarvenix.com/a");
  relay->handleLink("https://tarvenix.com/b");
  ASSERT_EQ(messenger.sent.size(), 2u);
  EXPECT_EQ(sentCall(0), (MethodCall{"link", Value("https://tarvenix.com/a")}));
  EXPECT_EQ(sentCall(1), (MethodCall{"link", Value("https://tarvenix.com/b")}));
}

TEST_F(DeepLinkRelayTest, LinksBeforeRegistrationWaitAndGoOutInOrderKeepingTheNewest) {
  // Links 0 to kMaxWaiting + 1 are offered, two more than fit. The two oldest, 0 and 1, are
  // dropped, so the first one sent is number 2 and the last is number kMaxWaiting + 1.
  for (std::size_t i = 0; i < DeepLinkRelay::kMaxWaiting + 2; ++i) {
    relay->handleLink("https://tarvenix.com/" + std::to_string(i));
  }
  EXPECT_TRUE(messenger.sent.empty());
  relay->attach(registrar);
  ASSERT_EQ(messenger.sent.size(), DeepLinkRelay::kMaxWaiting);
  EXPECT_EQ(sentCall(0).arguments, Value("https://tarvenix.com/2"));
  EXPECT_EQ(sentCall(DeepLinkRelay::kMaxWaiting - 1).arguments,
            Value("https://tarvenix.com/" + std::to_string(DeepLinkRelay::kMaxWaiting + 1)));
  relay->attach(registrar);  // registering again sends nothing twice
  EXPECT_EQ(messenger.sent.size(), DeepLinkRelay::kMaxWaiting);
}

TEST_F(DeepLinkRelayTest, AnswersTheUiLayer) {
  relay->attach(registrar);
  // Before any link the answer is a success without a value, which the UI can tell from the
  // NotImplementedReply that an unknown method such as getInitialLink gets below.
  EXPECT_EQ(call(messenger, DeepLinkRelay::kChannel, "getLatestLink"),
            MethodReply(SuccessReply{std::nullopt}));
  relay->handleLink("https://tarvenix.com/latest");
  EXPECT_EQ(call(messenger, DeepLinkRelay::kChannel, "getLatestLink"),
            MethodReply(SuccessReply{Value("https://tarvenix.com/latest")}));
  EXPECT_EQ(call(messenger, DeepLinkRelay::kChannel, "getInitialLink"),
            MethodReply(NotImplementedReply{}));
}

}  // namespace
}  // namespace tvx::plugins
