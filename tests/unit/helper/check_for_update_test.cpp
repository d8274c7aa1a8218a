/*
 * Checks how the app decides whether its installed helper needs replacing. The check asks the
 * helper for its version, compares the reported build with the bundled one and installs again when
 * the installed build is lower. The callback gets true after a new installation, false when none
 * was needed, and an absent value when the outcome is unknown or the installation failed. Time
 * moves only when a test advances the queue, so the five-second limit is exact and needs no
 * waiting.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "fakes/fake_helper.h"
#include "helper_fixture.h"

namespace tvx {
namespace {

using testing::FakeHelper;

class CheckForUpdateTest : public testing::HelperFixture {
 protected:
  // Starts the check on `remote` and records every delivery.
  void check(std::shared_ptr<TVXHelperProtocol> remote) {
    // The test keeps no hold on the object that starts the check, though the reply and the timer
    // come later.
    makeXpc().checkForUpdate(std::move(remote), [this](std::optional<bool> hasUpdate) {
      delivered.push_back(hasUpdate);
    });
  }
  // Answers the version request with `build`.
  void reply(std::optional<std::string> build) {
    // Exactly one request must have gone out before it can be answered. A failed ASSERT here
    // leaves only this function, not the calling test.
    ASSERT_EQ(helper->count(), 1u);
    helper->call(0).version("1.0.0", std::move(build));
  }

  std::shared_ptr<FakeHelper> helper = std::make_shared<FakeHelper>();
  std::vector<std::optional<bool>> delivered;
};

TEST_F(CheckForUpdateTest, VersionAndBuildComeFromTheHelperKeysOfTheInfoDictionary) {
  // CFBundleVersion is there to be ignored: reading it would give 999 instead of 234.
  bundle.info = {{"HelperCFBundleShortVersionString", "2.3.4"},
                 {"HelperCFBundleVersion", "234"},
                 {"CFBundleVersion", "999"}};
  TVXXPC xpc = makeXpc();
  EXPECT_EQ(xpc.ver, "2.3.4");
  EXPECT_EQ(xpc.bld, "234");
  bundle.info.clear();
  TVXXPC bare = makeXpc();
  EXPECT_EQ(bare.ver, "");
  EXPECT_EQ(bare.bld, "");
}

TEST_F(CheckForUpdateTest, NoProxyWritesItsLineAndDeliversAbsentAtOnce) {
  check(nullptr);
  EXPECT_EQ(delivered, (std::vector<std::optional<bool>>{std::nullopt}));
  EXPECT_EQ(console.lines(), std::vector<std::string>{"Helper not initialized"});
  EXPECT_EQ(queue.pending(), 0u) << "no timer";
}

TEST_F(CheckForUpdateTest, ReplyIsComparedWithTheBundledBuild) {
  struct Case {
    std::optional<std::string> installedBuild;
    std::optional<bool> delivered;
    std::size_t blessings;
  };
  const Case cases[] = {
      {"99", true, 1},          // lower: re-installed
      {"100", false, 0},        // same
      {"100.0", false, 0},      // same after padding
      {"101", false, 0},        // higher
      {"", true, 1},            // empty build against one that begins with a digit
      {std::nullopt, true, 1},  // missing build counts as empty
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installedBuild.value_or("(none)"));
    // A new helper for each case keeps its request at index 0 and the count at one.
    helper = std::make_shared<FakeHelper>();
    delivered.clear();
    // Installations add up over the cases, so each case looks at the difference.
    std::size_t blessingsBefore = bless.calls().size();
    check(helper);
    EXPECT_EQ(helper->operations(), std::vector<std::string>{"getVersionWithCompletion:"});
    reply(c.installedBuild);
    EXPECT_EQ(delivered, (std::vector<std::optional<bool>>{c.delivered}));
    EXPECT_EQ(bless.calls().size() - blessingsBefore, c.blessings);
    queue.advance(5);
    EXPECT_EQ(delivered.size(), 1u) << "the timer finds the reply";
  }
}

TEST_F(CheckForUpdateTest, WithoutAnInfoDictionaryAnyDigitBuildIsHigher) {
  // Without the dictionary the bundled build is the empty text. "100" is higher than that, so
  // nothing is installed and the answer is false.
  bundle.info.clear();
  check(helper);
  reply("100");
  EXPECT_EQ(delivered, (std::vector<std::optional<bool>>{false}));
  EXPECT_TRUE(bless.calls().empty());
}

TEST_F(CheckForUpdateTest, FailedReinstallWritesTheDescriptionAndDeliversAbsent) {
  // The cancelled authorization makes the installation fail. The callback gets an absent value,
  // not false, so a failure cannot be taken for an up-to-date helper.
  authorization.rightsStatus = errAuthorizationCanceled;
  check(helper);
  reply("90");
  EXPECT_EQ(delivered, (std::vector<std::optional<bool>>{std::nullopt}));
  EXPECT_EQ(console.lines(),
            std::vector<std::string>{"Helper installation error. Unable to get a valid loading "
                                     "authorization reference to load Helper daemon"});
}

TEST_F(CheckForUpdateTest, NoReplyDeliversAbsentAtFiveSecondsNotBefore) {
  check(helper);
  // The steps add up: 4 s, then 1 s more, reaches the limit of 5 s.
  queue.advance(4);
  EXPECT_TRUE(delivered.empty()) << "nothing at 4 s";
  queue.advance(1);
  EXPECT_EQ(delivered, (std::vector<std::optional<bool>>{std::nullopt}));
}

// The timer ends the wait but does not cancel the request. At 5 s it delivers absent; the reply
// "90" is then below the bundled build, so the helper is installed and true follows. A callback
// must therefore bear being run twice.
TEST_F(CheckForUpdateTest, LateReplyIsStillActedOnSoTheCallbackRunsTwice) {
  check(helper);
  queue.advance(5);
  reply("90");
  EXPECT_EQ(delivered, (std::vector<std::optional<bool>>{std::nullopt, true}));
  EXPECT_EQ(bless.calls().size(), 1u);
}

TEST_F(CheckForUpdateTest, ReplySetsRepliedBeforeALongPromptSoTheTimerStaysQuiet) {
  // Thirty seconds pass inside the prompt, while the reply is still being handled. Were the reply
  // marked as received only after the installation, the timer would fire here and deliver an
  // absent value before the true.
  authorization.onPrompt = [this] { queue.advance(30); };
  check(helper);
  reply("90");
  EXPECT_EQ(delivered, (std::vector<std::optional<bool>>{true}));
}

}  // namespace
}  // namespace tvx
