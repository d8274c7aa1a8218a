/*
 * Checks how InAppUpdate turns a method call into one request to the helper and exactly one reply.
 * A call passes through the method name, the arguments, the connection and then the helper's
 * answer, and each stage has its own failure reply. The manual queue supplies the time, so the
 * limit of 40 seconds is tested by advancing it. Most tests use a fixture that replaces the
 * connect step; the last one runs the handler's own connect over fake connections.
 */
#include "update/in_app_update.h"

#include <gtest/gtest.h>

#include "fakes/fake_authorization.h"
#include "fakes/fake_bundle.h"
#include "fakes/fake_console.h"
#include "fakes/fake_dynamic_loader.h"
#include "fakes/fake_file_system.h"
#include "fakes/fake_helper.h"
#include "fakes/fake_job_bless.h"
#include "fakes/fake_xpc_connection_factory.h"
#include "fakes/manual_main_queue.h"
#include "fakes/recording_result.h"
#include "helper/helper_operations.h"

namespace tvx::testing {
namespace {

// Holds the handler together with the fakes it refers to. `update` is declared last because its
// constructor uses the members above it, and it is destroyed before them for the same reason.
class InAppUpdateTest : public ::testing::Test {
 protected:
  // The platform is left empty because the connect function given here takes the place of the real
  // one. It reads `connectFailure` and `helper` at each attempt, so a test can change the outcome
  // between calls.
  InAppUpdateTest()
      : update(TVXXPC(bundle, HelperPlatform{}), queue, processInfo, [this] {
          // Counts attempts, failed ones included, and so reveals whether a proxy was reused.
          ++connects;
          if (connectFailure) return TVXXPC::ConnectResult(*connectFailure);
          return TVXXPC::ConnectResult(std::static_pointer_cast<TVXHelperProtocol>(helper));
        }) {}

  // Returns the recorder without waiting, so a test can look at it before and after it moves the
  // queue or answers for the helper.
  std::shared_ptr<RecordingResult> call(const std::string& method, std::optional<Value> arguments) {
    auto result = std::make_shared<RecordingResult>();
    update.handleMethodCall({method, std::move(arguments)}, result->result());
    return result;
  }
  static Value path(const char* installer) {
    return Value(ValueMap{{Value("installerPath"), Value(installer)}});
  }

  FakeBundle bundle;
  ManualMainQueue queue;
  FakeProcessInfo processInfo;
  std::shared_ptr<FakeHelper> helper = std::make_shared<FakeHelper>();
  std::optional<XPCError> connectFailure;
  int connects = 0;
  InAppUpdate update;
};

// The name must match exactly, including case. The arguments are valid, so the name alone can
// cause the rejection, and it is checked before a connection is made.
TEST_F(InAppUpdateTest, OtherMethodNamesAreNotImplemented) {
  for (const char* name : {"InAppUpdate", "inappupdate", "update", ""}) {
    auto result = call(name, path("/tmp/i.pkg"));
    EXPECT_EQ(*result->reply(), MethodReply{NotImplementedReply{}}) << name;
  }
  EXPECT_EQ(connects, 0);
}

// The map must hold a text under "installerPath", and every other value in it must be a text too.
// A number or null beside a good path therefore rejects the whole call, while an unrelated extra
// text is accepted, as the next test shows.
TEST_F(InAppUpdateTest, InvalidArguments) {
  struct Case {
    const char* name;
    std::optional<Value> arguments;
  };
  const Case cases[] = {
      {"none", std::nullopt},
      {"empty map", Value(ValueMap{})},
      {"list", Value(ValueList{Value("installerPath"), Value("/tmp/i")})},
      {"text", Value("/tmp/i")},
      {"other key only", Value(ValueMap{{Value("path"), Value("/tmp/i")}})},
      {"number beside the path",
       Value(ValueMap{{Value("installerPath"), Value("/tmp/i")}, {Value("n"), Value(1)}})},
      {"null beside the path",
       Value(ValueMap{{Value("installerPath"), Value("/tmp/i")}, {Value("n"), Value()}})},
      {"null path", Value(ValueMap{{Value("installerPath"), Value()}})},
  };
  const MethodReply expected = ChannelError{"INVALID_ARGUMENT", "Invalid arguments", std::nullopt};
  for (const auto& c : cases) {
    auto result = call("inAppUpdate", c.arguments);
    ASSERT_EQ(result->count(), 1u) << c.name;
    EXPECT_EQ(*result->reply(), expected) << c.name;
  }
  EXPECT_EQ(connects, 0) << "no connection is attempted";
  // Nothing is waiting on the queue, so no timeout was started for a call that has already been
  // answered.
  EXPECT_EQ(queue.pending(), 0u);
}

// The handler doesn't judge the path: an empty text is sent on as it is. The extra "channel" entry
// passes the argument check but isn't sent, so `texts` holds one element. A negative process
// identifier keeps its sign.
TEST_F(InAppUpdateTest, SendsThePathUnchangedWithTheHostsProcessIdentifier) {
  processInfo.pid = -7;
  call("inAppUpdate",
       Value(ValueMap{{Value("installerPath"), Value("")}, {Value("channel"), Value("beta")}}));
  ASSERT_EQ(helper->count(), 1u);
  auto sent = helper->call(0);
  EXPECT_EQ(sent.operation, helper_operations::InAppUpdateWithPath::selector);
  EXPECT_EQ(sent.texts, std::vector<std::string>{""});
  EXPECT_EQ(sent.processID, std::optional<std::int32_t>(-7));
}

TEST_F(InAppUpdateTest, HelperRepliesAnswerOnce) {
  struct Case {
    const char* name;
    std::optional<std::string> error;
    MethodReply expected;
  };
  const Case cases[] = {
      {"success", std::nullopt, SuccessReply{}},
      {"failure", "signature does not verify",
       ChannelError{"INSTALL_FAILED", "Installer failed", Value("signature does not verify")}},
  };
  for (const auto& c : cases) {
    auto result = call("inAppUpdate", path("/tmp/i.pkg"));
    // Both cases share one helper, so the newest call is the last index: 0 in the first round and
    // 1 in the second.
    auto sent = helper->call(helper->count() - 1);
    queue.advance(39);
    EXPECT_EQ(result->count(), 0u) << c.name;
    sent.update(c.error);
    // A second answer with a different outcome in the failure case: the first one has to stand.
    sent.update(std::nullopt);
    // Reaches second 40, when the timeout would be due, so the count also shows that an answered
    // call gets no timeout reply.
    queue.advance(1);
    ASSERT_EQ(result->count(), 1u) << c.name;
    EXPECT_EQ(*result->reply(), c.expected) << c.name;
  }
  EXPECT_EQ(connects, 1) << "the second call reuses the proxy";
}

TEST_F(InAppUpdateTest, TimeoutAtFortySecondsAndNothingAfter) {
  auto result = call("inAppUpdate", path("/tmp/i.pkg"));
  queue.advance(39);
  EXPECT_EQ(result->count(), 0u);
  queue.advance(1);
  ASSERT_EQ(result->count(), 1u);
  EXPECT_EQ(*result->reply(),
            (MethodReply{ChannelError{"TIMEOUT", "Installer operation timed out", std::nullopt}}));
  // The helper answers after the timeout has replied; the late answer must be dropped because a
  // call may be answered only once.
  helper->call(0).update(std::nullopt);
  EXPECT_EQ(result->count(), 1u);
}

// The reply is there without moving the queue. Its message is the error's own description, which
// puts "Helper installation error. " before the given text.
TEST_F(InAppUpdateTest, ConnectionFailureAnswersAtOnceWithNoTimeoutLater) {
  connectFailure = XPCError::helperInstallation(
      "Error while installing the Helper: The operation couldn't be completed.");
  auto result = call("inAppUpdate", path("/tmp/i.pkg"));
  ASSERT_EQ(result->count(), 1u);
  EXPECT_EQ(*result->reply(),
            (MethodReply{ChannelError{"XPC_CONNECTION_ERROR",
                                      "Helper installation error. Error while installing the "
                                      "Helper: The operation couldn't be completed.",
                                      std::nullopt}}));
  // Well past 40 seconds, so a timeout left running would have added a second reply.
  queue.advance(60);
  EXPECT_EQ(result->count(), 1u);
  EXPECT_EQ(helper->count(), 0u);

  // The failed connect left the proxy empty, so the next call tries again.
  connectFailure.reset();
  call("inAppUpdate", path("/tmp/i.pkg"));
  EXPECT_EQ(connects, 2);
  EXPECT_EQ(helper->count(), 1u);
}

TEST(InAppUpdateConnection, AnInvalidatedConnectionIsLetGoAndTheNextUpdateConnectsAgain) {
  // The handler's own connect, over fake connections, with the helper installed.
  FakeBundle bundle;
  ManualMainQueue queue;
  FakeProcessInfo processInfo;
  FakeConsole console;
  FakeFileSystem files;
  files.add("/Library/PrivilegedHelperTools/com.tarvenix.mac.helper");
  FakeAuthorization authorization;
  FakeJobBless bless;
  FakeXpcConnectionFactory xpc;
  // The platform holds pointers to the fakes above. They are declared first and so outlive the
  // handler.
  auto update = std::make_shared<InAppUpdate>(
      TVXXPC(bundle, HelperPlatform{&queue, &console, &files, &authorization, &bless, &xpc}), queue,
      processInfo);
  auto call = [&update] {
    auto result = std::make_shared<RecordingResult>();
    update->handleMethodCall(
        {"inAppUpdate", Value(ValueMap{{Value("installerPath"), Value("/tmp/i.pkg")}})},
        result->result());
    return result;
  };

  auto first = call();
  ASSERT_EQ(xpc.made.size(), 1u);
  xpc.made[0].connection->invalidate();
  // Invalidating the connection doesn't answer the request that was sent on it. That call ends
  // through its timeout at 40 seconds.
  queue.advance(40);
  EXPECT_EQ(*first->reply(),
            (MethodReply{ChannelError{"TIMEOUT", "Installer operation timed out", std::nullopt}}));

  // The update channel is not dead: the next update opens a new connection and is sent on it.
  auto second = call();
  ASSERT_EQ(xpc.made.size(), 2u);
  // The count belongs to the second connection, so 1 means the new request went out on it and not
  // on the invalidated one.
  ASSERT_EQ(xpc.made[1].connection->sentCount(), 1u);
  EXPECT_EQ(xpc.made[1].connection->operation(0), helper_operations::InAppUpdateWithPath::selector);
  // A null value in the error position means success, and the reply arrives without moving the
  // queue.
  xpc.made[1].connection->reply(0, {Value()});
  EXPECT_EQ(*second->reply(), MethodReply{SuccessReply{}});

  // A connection that is only interrupted is kept.
  xpc.made[1].connection->interrupt();
  call();
  EXPECT_EQ(xpc.made.size(), 2u);
}

}  // namespace
}  // namespace tvx::testing
