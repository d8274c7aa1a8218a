// The daemon's log and journal files: rotated at their limit, one previous file kept.

#include "helper_daemon/rotating_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "fakes/full_disk.h"
#include "fakes/temp_dir.h"

namespace tvx::daemon {
namespace {

using testing::TempDir;

TEST(RotatingFileTest, AnAppendThatWouldPassTheLimitGoesToAFreshFileAndThePreviousIsKept) {
  TempDir dir;
  const auto path = dir.path() / "daemon.log";
  const auto previous = dir.path() / "daemon.log.1";
  struct Step {
    std::string append;
    std::string file;      // afterwards
    std::string previous;  // afterwards; "-" when there is none
  };
  const std::string a(40, 'a'), b(40, 'b'), c(30, 'c'), d(100, 'd'), e(1, 'e');
  const Step steps[] = {
      {a, a, "-"},
      {b, a + b, "-"},
      {c, c, a + b},          // 110 bytes would pass 100
      {a, c + a, a + b},      // 70
      {c, c + a + c, a + b},  // exactly 100 is within
      {e, e, c + a + c},      // the previous one is replaced
      {d, d, e},              // alone larger than the limit: a file of its own
      {e, e, d},
  };
  RotatingFile file = RotatingFile::open(path, 100);
  ASSERT_TRUE(file.valid());
  for (const Step& step : steps) {
    SCOPED_TRACE(step.append.substr(0, 1) + std::to_string(step.append.size()));
    file.append(step.append);
    EXPECT_EQ(TempDir::read(path), step.file);
    if (step.previous == "-") {
      EXPECT_FALSE(std::filesystem::exists(previous));
    } else {
      EXPECT_EQ(TempDir::read(previous), step.previous);
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "daemon.log.2"));
  }
}

TEST(RotatingFileTest, TheSizeAlreadyThereCountsAndNeitherFileIsReachedThroughALink) {
  TempDir dir;
  const auto path = dir.write("journal.jsonl", std::string(90, 'x'));
  const auto target = dir.write("elsewhere", "kept");
  std::filesystem::create_symlink(target, dir.path() / "journal.jsonl.1");
  RotatingFile file = RotatingFile::open(path, 100);
  file.append(std::string(20, 'y'));
  EXPECT_EQ(TempDir::read(path), std::string(20, 'y'));
  // The link itself was replaced; what it pointed to is untouched.
  EXPECT_EQ(TempDir::read(dir.path() / "journal.jsonl.1"), std::string(90, 'x'));
  EXPECT_EQ(TempDir::read(target), "kept");

  std::filesystem::remove(path);
  std::filesystem::create_symlink(target, path);
  EXPECT_FALSE(RotatingFile::open(path, 100).valid()) << "opened through a link";
  EXPECT_EQ(TempDir::read(target), "kept");
}

TEST(RotatingFileTest, AFileWithoutALimitNeverRotates) {
  TempDir dir;
  const auto path = dir.path() / "plain.log";
  RotatingFile file = RotatingFile::open(path, 0);
  for (int i = 0; i < 100; ++i) file.append(std::string(100, 'z'));
  EXPECT_EQ(std::filesystem::file_size(path), 10000u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "plain.log.1"));
}

}  // namespace
// A full disk cuts a journal record short: the part that reached the file is cut off again, so
// the record written once there is room again starts a line of its own and every line parses.
TEST(RotatingFileTest, ARecordCutShortByAFullDiskIsRemoved) {
  TempDir dir;
  const auto path = dir.write("journal.jsonl", "{\"operation\":\"a\"}\n");  // 18 bytes
  ASSERT_TRUE(testing::withFullDiskAt(30, [&](const std::function<void()>& spaceFreed) {
    RotatingFile file = RotatingFile::open(path, 100);
    file.append("{\"operation\":\"cut short by the disk\"}\n");
    spaceFreed();
    file.append("{\"operation\":\"b\"}\n");
    file.append(std::string(60, 'c') + "\n");  // counted from the size that stayed: no rotation
  }));
  EXPECT_EQ(TempDir::read(path),
            "{\"operation\":\"a\"}\n{\"operation\":\"b\"}\n" + std::string(60, 'c') + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "journal.jsonl.1"));
}

}  // namespace tvx::daemon
