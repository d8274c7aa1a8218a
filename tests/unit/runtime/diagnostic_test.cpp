/*
 * Matches what diagnosticLine returns against a pattern built from this process's name and id and
 * the calling thread's id, once on the test's thread and once on another.
 */
#include "runtime/diagnostic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace tvx::sim {
namespace {

using ::testing::MatchesRegex;

TEST(Diagnostic, LinesCarryTimeProcessAndThreadAsThePlatformLogsThem) {
  const std::string pid = std::to_string(::getpid());
  const std::string prefix =
      "[0-9]{4}-[01][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3} ";
  EXPECT_THAT(diagnosticLine("app socket: closing connection 3"),
              MatchesRegex(prefix + program_invocation_short_name + "\\[" + pid + ":" +
                           std::to_string(::gettid()) + "\\] app socket: closing connection 3"));
  // Another thread, its own id; a line feed inside stays on the line.
  std::string other;
  // Both are written by the thread and read only after join(), so they need no lock.
  pid_t otherId = 0;
  std::thread([&] {
    other = diagnosticLine("two\nlines");
    otherId = ::gettid();
  }).join();
  // Four backslashes in the source are two in the pattern, which match the single one written
  // before the n.
  EXPECT_THAT(other, MatchesRegex(prefix + ".*\\[" + pid + ":" + std::to_string(otherId) +
                                  "\\] two\\\\nlines"));
  EXPECT_NE(otherId, ::gettid());
}

}  // namespace
}  // namespace tvx::sim
