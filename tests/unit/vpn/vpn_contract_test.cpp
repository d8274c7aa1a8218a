// The channel's contract (vpn_channel_contract.h) is data that clients rely on without asking
// the bridge: each of its rows is checked here against what the bridge does, in helper mode on
// fakes. A row that says more or less than the bridge does fails here.

#include <gmock/gmock.h>

#include "bridge_fixture.h"
#include "channel/vpn_channel_contract.h"

namespace tvx::testing {
namespace {

namespace Ops = helper_operations;

class VPNContractTest : public BridgeFixture {
 protected:
  // A value for `key` that every check of the console lets through.
  static const char* sample(const KeyContract& key) {
    switch (key.form) {
      case KeyContract::Form::address:
        return "203.0.113.7";
      case KeyContract::Form::port:
        return "443";
      case KeyContract::Form::any:
        break;
    }
    return key.rule == KeyContract::Rule::flag ? "1" : "v";
  }
  // Every key of `method` but `without`.
  static Value keys(const MethodContract& method, const KeyContract* without = nullptr) {
    ValueMap map;
    for (const KeyContract& key : method.keys) {
      if (&key != without) map.set(Value(std::string(key.name)), Value(sample(key)));
    }
    return Value(std::move(map));
  }
  std::shared_ptr<RecordingResult> call(const MethodContract& method, Value arguments) {
    return BridgeFixture::call(std::string(method.name), std::move(arguments));
  }
  static MethodReply answerAtLimit(const MethodContract& method) {
    if (method.atLimit == MethodContract::LimitAnswer::falseValue)
      return SuccessReply{Value(false)};
    return SuccessReply{};
  }
};

TEST_F(VPNContractTest, EveryMethodIsAnsweredAsItsRowSays) {
  make(false);
  for (const MethodContract* method : vpn_channel::kMethods) {
    SCOPED_TRACE(std::string(method->name));
    auto result = call(*method, keys(*method));
    if (method->notImplementedInHelperMode) {
      ASSERT_EQ(result->count(), 1u);
      EXPECT_EQ(*result->reply(), MethodReply(NotImplementedReply{}));
      continue;
    }
    if (method->atLimit == MethodContract::LimitAnswer::none ||
        method->limitIn == MethodContract::Modes::packetTunnel) {
      ASSERT_EQ(result->count(), 1u) << "answered at once";
      EXPECT_FALSE(std::holds_alternative<NotImplementedReply>(*result->reply()));
      continue;
    }
    // The helper never replies: the limit answers, no sooner.
    queue.advance(method->limitSeconds - 1);
    EXPECT_EQ(result->count(), 0u);
    queue.advance(1);
    ASSERT_EQ(result->count(), 1u);
    EXPECT_EQ(*result->reply(), answerAtLimit(*method));
  }
  // And a name that is no row's.
  auto other = BridgeFixture::call("set_rule", texts({{"rules", "x"}}));
  EXPECT_EQ(*other->reply(), MethodReply(NotImplementedReply{}));
}

TEST_F(VPNContractTest, ARequiredKeyLeftOutSendsNothingOn) {
  make(false);
  call(vpn_channel::kAccess, keys(vpn_channel::kAccess));  // connects; the update check
  queue.advance(60);
  for (const MethodContract* method : vpn_channel::kMethods) {
    for (const KeyContract& key : method->keys) {
      if (!key.required) continue;
      SCOPED_TRACE(std::string(method->name) + " without " + std::string(key.name));
      std::size_t sent = helper->count();
      auto result = call(*method, keys(*method, &key));
      ASSERT_EQ(result->count(), 1u) << "answered at once";
      EXPECT_EQ(*result->reply(), MethodReply(SuccessReply{}));
      EXPECT_EQ(helper->count(), sent);
      EXPECT_EQ(queue.pending(), 0u) << "no time limit runs";
      // With every key the same call is sent on.
      call(*method, keys(*method));
      EXPECT_EQ(helper->count(), sent + 1);
      queue.advance(60);
    }
  }
}

// What the contract says the helper gets in place of an absent value, by the method itself for
// an optional key and by the restore of a restarted helper for a required one.
TEST_F(VPNContractTest, AKeyLeftOutReachesTheHelperAsItsDefault) {
  make(false);
  call(vpn_channel::kAccess, keys(vpn_channel::kAccess));
  queue.advance(60);
  std::size_t checked = 0;
  for (const MethodContract* method : vpn_channel::kMethods) {
    for (std::size_t i = 0; i < method->keys.size(); ++i) {
      const KeyContract& key = method->keys[i];
      if (!key.helperDefault) continue;
      SCOPED_TRACE(std::string(method->name) + " without " + std::string(key.name));
      std::string expected(*key.helperDefault);
      if (!key.required) {
        std::size_t sent = helper->count();
        call(*method, keys(*method, &key));
        ASSERT_EQ(helper->count(), sent + 1);
        // The core library's path first, then the keys in the contract's order.
        ASSERT_GT(helper->call(sent).texts.size(), i + 1);
        EXPECT_EQ(helper->call(sent).texts[i + 1], expected);
      } else {
        call(*method, keys(*method, &key));
        bool found = false;
        for (const auto& sent : restore()) {
          if (sent.operation == Ops::SetForce::selector) {
            found = true;
            EXPECT_THAT(sent.texts, ::testing::ElementsAre(dylib(), expected));
          }
        }
        EXPECT_TRUE(found) << "the restore sends the method";
      }
      ++checked;
      queue.advance(60);
    }
  }
  EXPECT_GT(checked, 0u);
}

}  // namespace
}  // namespace tvx::testing
