// The append helper behind the simulated system's logs and journals: rotation, links, a full
// disk.

#include "runtime/append_line.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fakes/full_disk.h"
#include "fakes/temp_dir.h"

namespace tvx::sim {
namespace {

using testing::TempDir;

TEST(AppendLine, ALineThatWouldPassTheLimitStartsAFreshFileAndThePreviousIsKept) {
  TempDir dir;
  const auto path = dir / "var/log/journal.jsonl";
  const auto previous = dir / "var/log/journal.jsonl.1";
  struct Step {
    std::string line;
    std::string file;      // afterwards
    std::string previous;  // afterwards; "-" when there is none
  };
  const std::string a(39, 'a'), b(39, 'b'), c(29, 'c'), d(99, 'd'), e(0, 'e');
  auto l = [](const std::string& text) { return text + "\n"; };
  const Step steps[] = {
      {l(a), l(a), "-"},
      {l(b), l(a) + l(b), "-"},
      {l(c), l(c), l(a) + l(b)},                // 110 bytes would pass 100
      {l(a), l(c) + l(a), l(a) + l(b)},         // 70
      {l(c), l(c) + l(a) + l(c), l(a) + l(b)},  // exactly 100 is within
      {l(e), l(e), l(c) + l(a) + l(c)},         // the previous one is replaced
      {l(d) + "x\n", l(d) + "x\n", l(e)},       // alone larger than the limit: a file of its own
      {l(e), l(e), l(d) + "x\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.line.substr(0, 1) + std::to_string(step.line.size()));
    appendLine(path, step.line, "test journal", 100);
    EXPECT_EQ(TempDir::read(path), step.file);
    if (step.previous == "-") {
      EXPECT_FALSE(std::filesystem::exists(previous));
    } else {
      EXPECT_EQ(TempDir::read(previous), step.previous);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "var/log/journal.jsonl.2"));
  }
}

// A link (or anything but a regular file) in the file's place is never written through, wherever
// it points; the rotated name is replaced, not followed.
TEST(AppendLine, NeverWritesThroughALinkOrIntoAnythingButARegularFile) {
  TempDir dir;
  const auto target = dir.write("elsewhere", "kept\n");
  const auto log = dir / "system.log";
  std::filesystem::create_symlink(target, log);
  appendLine(log, "entry\n", "test log");
  EXPECT_EQ(TempDir::read(target), "kept\n");
  EXPECT_TRUE(std::filesystem::is_symlink(log));

  const auto fifo = dir / "fifo.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  appendLine(fifo, "entry\n", "test log");  // refused at once: nobody reads the fifo
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));

  const auto journal = dir.write("journal.jsonl", std::string(90, 'x') + "\n");
  std::filesystem::create_symlink(target, dir / "journal.jsonl.1");
  appendLine(journal, std::string(19, 'y') + "\n", "test journal", 100);
  EXPECT_EQ(TempDir::read(journal), std::string(19, 'y') + "\n");
  EXPECT_EQ(TempDir::read(dir / "journal.jsonl.1"), std::string(90, 'x') + "\n");
  EXPECT_EQ(TempDir::read(target), "kept\n");
}

// A full disk cuts a line short: the part that reached the file is cut off again, so that the
// line written once there is room again starts a line of its own.
TEST(AppendLine, ALineCutShortByAFullDiskIsRemovedAndTheNextStartsItsOwnLine) {
  TempDir dir;
  const auto path = dir.write("PacketTunnel.jsonl", "{\"event\":\"stop\"}\n");  // 17 bytes
  ASSERT_TRUE(testing::withFullDiskAt(30, [&](const std::function<void()>& spaceFreed) {
    appendLine(path, "{\"event\":\"message\",\"text\":\"cut short\"}\n", "test journal");
    spaceFreed();
    appendLine(path, "{\"event\":\"stop\"}\n", "test journal");
  }));
  EXPECT_EQ(TempDir::read(path), "{\"event\":\"stop\"}\n{\"event\":\"stop\"}\n");
}

}  // namespace
}  // namespace tvx::sim
