// Standard output and standard error sent to a file of their own, as the app's output is: never
// through a link, rotated, whole lines only. Each case runs in a child process, whose streams it
// may move.

#include "runtime/standard_streams.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "fakes/full_disk.h"
#include "fakes/temp_dir.h"
#include "runtime/stdout_console.h"

namespace tvx::sim {
namespace {

using testing::TempDir;

// The exit status of `body` run in a child process.
int inChild(const std::function<int()>& body) {
  // The child leaves by _exit, so it runs neither the rest of the test program nor the destructors
  // of the parent's objects. A failed fork, a failed wait or a death by signal gives -1, which no
  // body returns here.
  pid_t child = ::fork();
  if (child == 0) ::_exit(body());
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The limit is 100 bytes. The first line is 59 characters and a line feed, 60 bytes, and the
// second adds 40, which fills the file exactly and is still allowed. Ten more would make 110, so
// the file is first renamed to ".1" and the last two lines start a new one. The lines alternate
// between the streams to show that both count towards one limit.
TEST(StandardStreams, BothStreamsGoToTheFileWhichRotatesKeepingOnePrevious) {
  TempDir dir;
  const auto file = dir / "var/log/Tarvenix.log";
  ASSERT_EQ(inChild([&] {
              // sendToFile returns an error text on failure and nothing on success, so a value
              // here means failure. The folders var/log do not exist yet.
              if (StandardStreams::sendToFile(file, 100)) return 1;
              StdoutConsole console;
              console.writeLine(std::string(59, 'a'));                             // 60 bytes
              StandardStreams::write(STDERR_FILENO, std::string(39, 'b') + "\n");  // 100
              console.writeLine(std::string(9, 'c'));                              // would pass 100
              StandardStreams::write(STDERR_FILENO, std::string(9, 'd') + "\n");
              return 0;
            }),
            0);
  EXPECT_EQ(TempDir::read(file), std::string(9, 'c') + "\n" + std::string(9, 'd') + "\n");
  EXPECT_EQ(TempDir::read(dir / "var/log/Tarvenix.log.1"),
            std::string(59, 'a') + "\n" + std::string(39, 'b') + "\n");
}

TEST(StandardStreams, AConsoleLineIsOneLineWhateverItHolds) {
  TempDir dir;
  const auto file = dir / "out.log";
  ASSERT_EQ(
      inChild([&] {
        if (StandardStreams::sendToFile(file)) return 1;
        // The text after the line feed looks like a log line of its own, and the escape sequence
        // could reach a terminal. Both must come out as visible characters.
        StdoutConsole().writeLine("hello\n2026-12-14 12:00:00.000 Tarvenix[1:1] forged\x1b[8m");
        return 0;
      }),
      0);
  EXPECT_EQ(TempDir::read(file), "hello\\n2026-12-14 12:00:00.000 Tarvenix[1:1] forged\\x1b[8m\n");
}

TEST(StandardStreams, AFileInPlaceOfTheOutputIsNeverWrittenThroughALink) {
  TempDir dir;
  const auto target = dir.write("elsewhere", "kept\n");
  const auto file = dir / "Tarvenix.log";
  std::filesystem::create_symlink(target, file);
  EXPECT_EQ(inChild([&] {
              auto error = StandardStreams::sendToFile(file);
              // The wording is checked too, so that a failure for some other reason does not pass.
              if (!error || error->find("it is a link") == std::string::npos) return 1;
              return 0;
            }),
            0);
  EXPECT_EQ(TempDir::read(target), "kept\n");

  // Nor the rotated name.
  const auto real = dir.write("app.log", std::string(90, 'x') + "\n");
  // The file holds 91 bytes and the new line has 20, so 111 would pass the limit and the file
  // rotates. The link under the rotated name must be replaced itself, leaving its target
  // untouched.
  std::filesystem::create_symlink(target, dir / "app.log.1");
  ASSERT_EQ(inChild([&] {
              if (StandardStreams::sendToFile(real, 100)) return 1;
              StdoutConsole().writeLine(std::string(19, 'y'));
              return 0;
            }),
            0);
  EXPECT_EQ(TempDir::read(real), std::string(19, 'y') + "\n");
  EXPECT_EQ(TempDir::read(dir / "app.log.1"), std::string(90, 'x') + "\n");
  EXPECT_EQ(TempDir::read(target), "kept\n");
}

TEST(StandardStreams, ALineCutShortByAFullDiskIsRemoved) {
  TempDir dir;
  const auto file = dir.write("out.log", "first\n");
  // The file starts with 6 bytes and the long line has 37 with its line feed, 43 together, which
  // is more than the 20 given. Once space is freed, "next" must follow "first" directly, with no
  // part of the long line between them.
  ASSERT_TRUE(testing::withFullDiskAt(20, [&](const std::function<void()>& spaceFreed) {
    if (StandardStreams::sendToFile(file)) ::_exit(1);
    StdoutConsole console;
    console.writeLine("a line that the full disk cuts short");
    spaceFreed();
    console.writeLine("next");
  }));
  EXPECT_EQ(TempDir::read(file), "first\nnext\n");
}

}  // namespace
}  // namespace tvx::sim
