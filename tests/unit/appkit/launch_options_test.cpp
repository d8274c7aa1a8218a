/*
 * Checks how command-line arguments become launch options: defaults, both spellings of an option,
 * paths made absolute, and refusals. A failed parse carries a text and an exit status, and that
 * status tells a request for help from a mistake.
 */
#include "appkit/launch_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace tvx::sim {
namespace {

using ::testing::HasSubstr;

// Adds the program name in front, as in a real argv, and passes a fixed default root, so the cases
// list only the arguments that matter.
Result<LaunchOptions, LaunchOptionsError> parse(std::vector<const char*> args) {
  args.insert(args.begin(), "Tarvenix");
  return LaunchOptions::parse(static_cast<int>(args.size()), args.data(), "/var/tvx-default");
}

TEST(LaunchOptions, ReadsTheSystemRootAndTheAuthorizationAnswer) {
  struct Case {
    std::vector<const char*> args;
    std::filesystem::path root;
    AuthorizationAnswer answer;
  };
  // A value may follow as the next argument or after "=". The root is normalised: "/tmp/r/../s/"
  // becomes "/tmp/s/", and the final slash counts, since path comparison goes element by element.
  const Case cases[] = {
      {{}, "/var/tvx-default", AuthorizationAnswer::allow},
      {{"--system-root", "/tmp/r"}, "/tmp/r", AuthorizationAnswer::allow},
      {{"--system-root=/tmp/r/../s/"}, "/tmp/s/", AuthorizationAnswer::allow},
      {{"--authorization", "deny"}, "/var/tvx-default", AuthorizationAnswer::deny},
      {{"--authorization=cancel", "--system-root", "/x"}, "/x", AuthorizationAnswer::cancel},
      {{"--authorization", "allow"}, "/var/tvx-default", AuthorizationAnswer::allow},
  };
  for (const auto& c : cases) {
    auto options = parse(c.args);
    ASSERT_TRUE(options.ok()) << options.error().text;
    EXPECT_EQ(options.value().systemRoot, c.root);
    EXPECT_EQ(options.value().authorization, c.answer);
  }
}

TEST(LaunchOptions, ARelativeRootIsMadeAbsolute) {
  auto options = parse({"--system-root", "rel/root"});
  ASSERT_TRUE(options.ok());
  EXPECT_TRUE(options.value().systemRoot.is_absolute());
  EXPECT_EQ(options.value().systemRoot, (std::filesystem::current_path() / "rel/root"));
}

TEST(LaunchOptions, TheOutputFileIsOptionalAndMadeAbsolute) {
  auto none = parse({});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value().output.empty());
  auto given = parse({"--output", "logs/../app.log"});
  ASSERT_TRUE(given.ok()) << given.error().text;
  // The "logs/.." part cancels out, though no such folder is made here.
  EXPECT_EQ(given.value().output, std::filesystem::current_path() / "app.log");
}

TEST(LaunchOptions, RefusesWhatItDoesNotKnow) {
  const std::vector<const char*> cases[] = {
      {"--authorization", "maybe"},
      {"--authorization"},
      {"--system-root"},
      {"--system-root", ""},
      {"--verbose"},
      {"extra"},
      {"--output", ""},
      {"--output"},
  };
  for (const auto& args : cases) {
    auto options = parse(args);
    // Printing the first argument on failure requires that no case is an empty list.
    ASSERT_FALSE(options.ok()) << args[0];
    EXPECT_EQ(options.error().exitStatus, 2);
    EXPECT_FALSE(options.error().text.empty());
  }
}

TEST(LaunchOptions, HelpIsNotAnError) {
  // Help comes back through the error side with status 0, so a caller must look at the status
  // before treating it as a failure.
  auto options = parse({"--help"});
  ASSERT_FALSE(options.ok());
  EXPECT_EQ(options.error().exitStatus, 0);
  EXPECT_THAT(options.error().text, HasSubstr("--system-root"));
  EXPECT_THAT(options.error().text, HasSubstr("--authorization"));
}

}  // namespace
}  // namespace tvx::sim
