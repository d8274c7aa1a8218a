#include "engine/engine_messenger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <thread>

#include "fakes/manual_main_queue.h"

namespace tvx::sim {
namespace {

using ::testing::ElementsAre;

// A UI link that keeps what the host sent, with its reply, for the test to answer.
class HeldLink : public UiLink {
 public:
  struct Sent {
    std::string channel;
    Bytes message;
    BinaryReply reply;
  };
  void callUi(const std::string& channel, Bytes message, BinaryReply reply) override {
    sent.push_back({channel, std::move(message), std::move(reply)});
  }
  std::vector<Sent> sent;
};

class EngineMessengerTest : public ::testing::Test {
 protected:
  testing::ManualMainQueue queue;
  EngineMessenger messenger{queue};
};

TEST_F(EngineMessengerTest, DeliversUiMessagesOnTheMainQueueInArrivalOrder) {
  std::vector<std::string> seen;
  messenger.setMessageHandler("a", [&](Bytes message, BinaryReply reply) {
    seen.emplace_back(message.begin(), message.end());
    std::move(reply).run(Bytes{1});
  });
  std::vector<Bytes> replies;
  for (const char* text : {"one", "two", "three"}) {
    messenger.deliver("a", Bytes(text, text + std::strlen(text)),
                      [&](Bytes reply) { replies.push_back(reply); });
  }
  EXPECT_TRUE(seen.empty()) << "nothing runs before the main queue does";
  queue.runUntilIdle();
  EXPECT_THAT(seen, ElementsAre("one", "two", "three"));
  EXPECT_EQ(replies.size(), 3u);
}

TEST_F(EngineMessengerTest, AChannelWithoutHandlerGetsZeroBytes) {
  std::optional<Bytes> reply;
  messenger.deliver("nobody", Bytes{1, 2}, [&](Bytes bytes) { reply = bytes; });
  queue.runUntilIdle();
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->empty());
}

TEST_F(EngineMessengerTest, TheHandlerInPlaceAtDeliveryTimeAnswers) {
  std::string answeredBy;
  messenger.setMessageHandler("c", [&](Bytes, BinaryReply) { answeredBy = "first"; });
  messenger.deliver("c", {}, [](Bytes) {});
  messenger.setMessageHandler("c", [&](Bytes, BinaryReply) { answeredBy = "second"; });
  queue.runUntilIdle();
  EXPECT_EQ(answeredBy, "second");

  messenger.setMessageHandler("c", nullptr);
  EXPECT_FALSE(messenger.hasHandler("c"));
  std::optional<Bytes> reply;
  messenger.deliver("c", {}, [&](Bytes bytes) { reply = bytes; });
  queue.runUntilIdle();
  EXPECT_EQ(reply, Bytes{});
}

// The handler may keep the reply and give it later, from another thread; the reply is the UI
// message's one answer, which the handler cannot give twice.
TEST_F(EngineMessengerTest, AUiMessageIsAnsweredLaterFromAnotherThread) {
  BinaryReply kept;
  messenger.setMessageHandler("c", [&](Bytes, BinaryReply reply) { kept = std::move(reply); });
  std::vector<Bytes> replies;
  messenger.deliver("c", {}, [&](Bytes bytes) { replies.push_back(std::move(bytes)); });
  queue.runUntilIdle();
  ASSERT_TRUE(kept);
  std::thread other([&] { std::move(kept).run(Bytes{1}); });
  other.join();
  EXPECT_THAT(replies, ElementsAre(Bytes{1}));
  EXPECT_FALSE(kept);
}

// A reply function dropped without an answer answers zero bytes, once; one that was answered
// answers nothing more when it goes.
TEST_F(EngineMessengerTest, AReplyDroppedUnansweredAnswersZeroBytesOnce) {
  std::vector<BinaryReply> kept;
  messenger.setMessageHandler("drop", [](Bytes, BinaryReply) {});
  messenger.setMessageHandler("keep",
                              [&](Bytes, BinaryReply reply) { kept.push_back(std::move(reply)); });
  messenger.setMessageHandler("answer",
                              [](Bytes, BinaryReply reply) { std::move(reply).run(Bytes{7}); });
  std::map<std::string, std::vector<Bytes>> replies;
  for (const char* channel : {"drop", "keep", "answer"}) {
    messenger.deliver(channel, {},
                      [&replies, channel](Bytes bytes) { replies[channel].push_back(bytes); });
  }
  queue.runUntilIdle();
  EXPECT_THAT(replies["drop"], ElementsAre(Bytes{}));
  EXPECT_THAT(replies["answer"], ElementsAre(Bytes{7}));
  EXPECT_TRUE(replies["keep"].empty()) << "a kept reply may still be given";
  kept.clear();
  EXPECT_THAT(replies["keep"], ElementsAre(Bytes{}));

  // The same for a host message whose link drops the answer.
  HeldLink link;
  messenger.attach(&link);
  std::vector<Bytes> hostReplies;
  messenger.send("c", {}, [&](Bytes bytes) { hostReplies.push_back(bytes); });
  link.sent.clear();
  queue.runUntilIdle();
  EXPECT_THAT(hostReplies, ElementsAre(Bytes{}));
  messenger.attach(nullptr);
}

TEST_F(EngineMessengerTest, HostMessagesWithoutAUiAreAnsweredWithZeroBytesOnTheMainQueue) {
  std::optional<Bytes> reply;
  messenger.send("c", Bytes{1}, [&](Bytes bytes) { reply = bytes; });
  EXPECT_FALSE(reply.has_value());
  queue.runUntilIdle();
  EXPECT_EQ(reply, Bytes{});
  messenger.send("c", Bytes{1}, nullptr);  // no reply wanted
  queue.runUntilIdle();
}

TEST_F(EngineMessengerTest, HostMessagesGoThroughTheLinkAndAnswersComeBackOnTheMainQueue) {
  HeldLink link;
  messenger.attach(&link);
  std::vector<Bytes> replies;
  messenger.send("com.tarvenix.plugins/deep_link", Bytes{9},
                 [&](Bytes b) { replies.push_back(b); });
  ASSERT_EQ(link.sent.size(), 1u);
  EXPECT_EQ(link.sent[0].channel, "com.tarvenix.plugins/deep_link");
  EXPECT_EQ(link.sent[0].message, Bytes{9});
  std::thread other([&] { std::move(link.sent[0].reply).run(Bytes{0, 1}); });
  other.join();
  EXPECT_TRUE(replies.empty());
  queue.runUntilIdle();
  EXPECT_THAT(replies, ElementsAre(Bytes{0, 1}));

  messenger.attach(nullptr);
  messenger.send("c", {}, [&](Bytes b) { replies.push_back(b); });
  queue.runUntilIdle();
  EXPECT_EQ(link.sent.size(), 1u);
  EXPECT_EQ(replies.back(), Bytes{});
}

// A host message that wants no answer (a link handed to the UI) asks the link for none, so
// that nothing waits for an answer that a UI need never give.
TEST_F(EngineMessengerTest, AHostMessageWithoutAReplyAsksTheLinkForNone) {
  HeldLink link;
  messenger.attach(&link);
  messenger.send("com.tarvenix.plugins/deep_link", Bytes{1}, nullptr);
  messenger.send("com.tarvenix.plugins/deep_link", Bytes{2}, [](Bytes) {});
  ASSERT_EQ(link.sent.size(), 2u);
  EXPECT_FALSE(link.sent[0].reply);
  EXPECT_TRUE(link.sent[1].reply);
  messenger.attach(nullptr);
}

}  // namespace
}  // namespace tvx::sim
