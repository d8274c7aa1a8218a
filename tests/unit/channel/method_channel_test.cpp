/*
 * Exercises the method channel against a fake messenger, in both directions. Incoming calls are
 * encoded with MethodCodec, handed to the handler set under the channel's name, and answered
 * through a MethodResult whose encoded reply the tests decode and compare. Outgoing calls land in
 * the messenger's sent list, where a test runs the stored replies by hand. A handler may answer at
 * once, keep its result or wrap it in a PendingCall, so much of the checking concerns who owns a
 * result and how often it can answer.
 */
#include "channel/method_channel.h"

#include <gtest/gtest.h>

#include <map>

#include "channel/pending_call.h"
#include "channel/plugin_registrar.h"
#include "fakes/test_messenger.h"

namespace tvx {
namespace {

using testing::TestMessenger;

// Picks the kind of answer by method name, so a test chooses the envelope it gets back. The call
// is recorded before the branch, which lets a test prove that none arrived.
class EchoDelegate : public MethodCallDelegate {
 public:
  void handleMethodCall(const MethodCall& call, std::unique_ptr<MethodResult> result) override {
    calls.push_back(call);
    if (call.method == "echo") {
      result->success(call.arguments);
    } else if (call.method == "fail") {
      result->error("BAD", "went wrong", Value("why"));
    } else if (call.method == "later") {
      // Moving the result out leaves the call unanswered when the handler returns, so the
      // messenger has no reply to give yet.
      later = std::move(result);
    } else {
      result->notImplemented();
    }
  }
  std::vector<MethodCall> calls;
  std::unique_ptr<MethodResult> later;
};

// Both checks are non-fatal, so the fallbacks keep a failing test running. Missing bytes become an
// empty buffer, which decodes as not implemented; only the has_value check tells a missing reply
// from that one.
MethodReply replyOf(const std::optional<Bytes>& bytes) {
  EXPECT_TRUE(bytes.has_value());
  auto decoded = MethodCodec::decodeReply(bytes.value_or(Bytes{}));
  EXPECT_TRUE(decoded.ok());
  return decoded.ok() ? decoded.value() : MethodReply{};
}

TEST(MethodChannel, RegistrarKeepsTheDelegateAndAnswersEachEnvelope) {
  TestMessenger messenger;
  MessengerRegistrar registrar(messenger);
  auto delegate = std::make_shared<EchoDelegate>();
  std::weak_ptr<EchoDelegate> weak = delegate;
  MethodChannel channel("com.tarvenix.app/test", registrar.messenger());
  registrar.addMethodCallDelegate(delegate, channel);
  // From here on only the registration can own the delegate; the weak pointer watches it without
  // prolonging its life.
  delegate.reset();
  ASSERT_FALSE(weak.expired()) << "the registration keeps the delegate alive";

  auto send = [&](const MethodCall& call) {
    return messenger.deliver("com.tarvenix.app/test", MethodCodec::encodeCall(call));
  };
  EXPECT_EQ(replyOf(send({"echo", Value("hi")})), (MethodReply{SuccessReply{Value("hi")}}));
  EXPECT_EQ(replyOf(send({"fail", std::nullopt})),
            (MethodReply{ChannelError{"BAD", "went wrong", Value("why")}}));
  EXPECT_EQ(replyOf(send({"nope", std::nullopt})), (MethodReply{NotImplementedReply{}}));

  // The delegate may keep the result and answer later.
  auto pending = send({"later", std::nullopt});
  EXPECT_FALSE(pending.has_value());
  ASSERT_TRUE(weak.lock()->later);
}

// The result the channel hands its handler carries the answer to the messenger's reply, which
// the first answer uses up: a later answer of any kind is dropped with one line.
TEST(MethodChannel, TheFirstAnswerIsSentAndALaterOneDroppedWithALine) {
  struct Case {
    const char* name;
    void (*first)(MethodResult&);
    MethodReply expected;
  };
  const Case cases[] = {
      {"absent", [](MethodResult& r) { r.success(); }, SuccessReply{}},
      {"text", [](MethodResult& r) { r.success("v"); }, SuccessReply{Value("v")}},
      {"bool", [](MethodResult& r) { r.success(false); }, SuccessReply{Value(false)}},
      {"error", [](MethodResult& r) { r.error("E", "m"); }, ChannelError{"E", "m", std::nullopt}},
      {"not implemented", [](MethodResult& r) { r.notImplemented(); }, NotImplementedReply{}},
  };
  for (const auto& c : cases) {
    TestMessenger messenger;
    MethodChannel channel("c", messenger);
    std::unique_ptr<MethodResult> kept;
    channel.setMethodCallHandler([&kept](const MethodCall&, std::unique_ptr<MethodResult> result) {
      kept = std::move(result);
    });
    std::vector<Bytes> sent;
    // The handler is called directly with a reply callback that appends, so a second reply would
    // show as a second entry in sent.
    messenger.handlers["c"](MethodCodec::encodeCall({"m", std::nullopt}),
                            [&sent](Bytes reply) { sent.push_back(std::move(reply)); });
    ASSERT_TRUE(kept) << c.name;
    c.first(*kept);
    ::testing::internal::CaptureStderr();
    // One late answer of each kind, hence the three lines counted below.
    kept->error("LATE", std::nullopt);
    kept->success();
    kept->notImplemented();
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(replyOf(sent[0]), c.expected) << c.name;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3) << c.name << ": " << err;
  }
}

// Calls kept waiting side by side, some through pending calls, each answer their own reply,
// whatever the order they are answered and freed in, and calls answered at once in between
// (which reuse the memory a freed result gave back) too.
TEST(MethodChannel, ResultsAliveTogetherEachAnswerTheirOwnCall) {
  TestMessenger messenger;
  MethodChannel channel("c", messenger);
  std::vector<std::unique_ptr<MethodResult>> kept;
  std::vector<PendingCall::Ref> waiting;
  channel.setMethodCallHandler([&](const MethodCall& call, std::unique_ptr<MethodResult> result) {
    if (call.method == "now") {
      result->success(call.arguments);
    } else if (call.method == "wait") {
      // No queue or time limit is given here, so the call waits until the test answers it through
      // this reference.
      waiting.push_back(PendingCall::make(std::move(result)));
    } else {
      kept.push_back(std::move(result));
    }
  });
  std::map<int, Bytes> sent;
  auto send = [&](const char* method, int id) {
    messenger.handlers["c"](MethodCodec::encodeCall({method, Value(id)}),
                            [&sent, id](Bytes reply) { sent[id] = std::move(reply); });
  };
  // Ids 0, 2 and 4 go to kept, and 1, 3 and 5 to waiting, in that order. The indexes below rest on
  // this: waiting[1] is call 3 and kept[2] is call 4.
  for (int id = 0; id < 6; ++id) send(id % 2 == 0 ? "keep" : "wait", id);
  ASSERT_EQ(kept.size(), 3u);
  ASSERT_EQ(waiting.size(), 3u);
  waiting[1]->answer([](MethodResult& r) { r.success(Value(3)); });
  kept[2]->success(Value(4));
  kept.erase(kept.begin() + 2);
  waiting.erase(waiting.begin() + 1);
  send("now", 100);
  kept[0]->success(Value(0));
  waiting[0]->answer([](MethodResult& r) { r.success(Value(1)); });
  // Drops call 5 unanswered, along with call 1, which has its answer. That leaves five answers
  // from stored results and three immediate ones, 8 in all.
  waiting.clear();
  send("now", 101);
  kept[1]->success(Value(2));
  kept.clear();
  send("now", 102);
  ASSERT_EQ(sent.size(), 8u) << "one answer for each call but the last waiting one";
  for (int id : {0, 1, 2, 3, 4, 100, 101, 102}) {
    EXPECT_EQ(replyOf(sent[id]), (MethodReply{SuccessReply{Value(id)}})) << id;
  }
}

TEST(MethodChannel, UndecodableMessageGetsNotImplementedAndOneLine) {
  TestMessenger messenger;
  auto delegate = std::make_shared<EchoDelegate>();
  MethodChannel channel("c", messenger);
  MessengerRegistrar(messenger).addMethodCallDelegate(delegate, channel);
  ::testing::internal::CaptureStderr();
  // These two bytes do not form a call. The sender must still get a reply, and an empty one is the
  // envelope for not implemented.
  auto reply = messenger.deliver("c", Bytes{3, 1});
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->empty());
  EXPECT_TRUE(delegate->calls.empty());
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST(MethodChannel, InvokeMethodEncodesTheCallAndDecodesTheAnswer) {
  TestMessenger messenger;
  MethodChannel channel("links", messenger);
  std::vector<MethodReply> answers;
  for (int i = 0; i < 2; ++i) {
    channel.invokeMethod("open", Value("https://x.test/a"),
                         [&answers](MethodReply reply) { answers.push_back(std::move(reply)); });
  }
  channel.invokeMethod("open", Value("https://x.test/b"));  // no answer wanted
  ASSERT_EQ(messenger.sent.size(), 3u);
  EXPECT_EQ(messenger.sent[0].channel, "links");
  EXPECT_EQ(MethodCodec::decodeCall(messenger.sent[0].message).value(),
            (MethodCall{"open", Value("https://x.test/a")}));
  // With no callback passed, the message goes out without a reply handle, so the receiver can see
  // that no answer is expected.
  EXPECT_FALSE(messenger.sent[2].reply);
  std::move(messenger.sent[0].reply).run(MethodCodec::encodeSuccess(Value(true)));
  std::move(messenger.sent[1].reply).run(Bytes{9, 9});  // garbage arrives as not implemented
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], (MethodReply{SuccessReply{Value(true)}}));
  EXPECT_EQ(answers[1], (MethodReply{NotImplementedReply{}}));
}

}  // namespace
}  // namespace tvx
