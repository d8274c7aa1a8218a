/*
 * Checks that a lock file has one holder at a time, and that a lock held by someone else is told
 * apart from a path that cannot be used. Each test works in its own temporary folder, removed
 * afterwards.
 */
#include "appkit/instance_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>

namespace tvx::sim {
namespace {

using ::testing::HasSubstr;

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tvx-lock-XXXXXX";
    // mkdtemp writes the final name into its argument, so the pattern must be a writable array.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

TEST_F(InstanceLockTest, ASecondHolderIsRefusedUntilTheFirstLetsGo) {
  auto path = dir / "app.lock";
  std::optional<InstanceLock> first;
  {
    auto taken = InstanceLock::acquire(path);
    ASSERT_TRUE(taken.ok()) << taken.error().text;
    first.emplace(std::move(taken.value()));
  }
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The refusal works within one process too, which fcntl record locks would not give, since they
  // belong to the process.
  auto second = InstanceLock::acquire(path);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().heldElsewhere);

  first.reset();
  EXPECT_TRUE(InstanceLock::acquire(path).ok());
}

TEST_F(InstanceLockTest, AnUnusablePathIsAnErrorOfItsOwnKind) {
  auto result = InstanceLock::acquire(dir / "missing-folder" / "app.lock");
  ASSERT_FALSE(result.ok());
  EXPECT_FALSE(result.error().heldElsewhere);
  EXPECT_THAT(result.error().text, HasSubstr("missing-folder"));

  // A link is not followed.
  std::filesystem::create_symlink(dir / "elsewhere", dir / "link.lock");
  auto linked = InstanceLock::acquire(dir / "link.lock");
  ASSERT_FALSE(linked.ok());
  EXPECT_FALSE(linked.error().heldElsewhere);
  // Following the link while creating the lock file would have made its target.
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

}  // namespace
}  // namespace tvx::sim
