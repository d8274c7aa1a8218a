#include "runtime/diagnostic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/system_root.h"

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
  pid_t otherId = 0;
  std::thread([&] {
    other = diagnosticLine("two\nlines");
    otherId = ::gettid();
  }).join();
  EXPECT_THAT(other, MatchesRegex(prefix + ".*\\[" + pid + ":" + std::to_string(otherId) +
                                  "\\] two\\\\nlines"));
  EXPECT_NE(otherId, ::gettid());
}

TEST(SystemRootDefault, TvxSystemRootComesFirst) {
  struct Case {
    const char* root;
    const char* state;
    const char* expected;
  };
  const Case cases[] = {
      {"/r/system", "/state", "/r/system"},
      {"", "/state", "/state/tarvenix/system"},
      {nullptr, "/state", "/state/tarvenix/system"},
      {nullptr, nullptr, "/home/someone/.local/state/tarvenix/system"},
  };
  // The environment as it was, given back at the end.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
  for (const char* name : {"HOME", "TVX_SYSTEM_ROOT", "XDG_STATE_HOME"}) {
    const char* value = std::getenv(name);
    saved.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
  }
  ::setenv("HOME", "/home/someone", 1);
  for (const auto& c : cases) {
    c.root != nullptr ? ::setenv("TVX_SYSTEM_ROOT", c.root, 1) : ::unsetenv("TVX_SYSTEM_ROOT");
    c.state != nullptr ? ::setenv("XDG_STATE_HOME", c.state, 1) : ::unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(SystemRoot::defaultPath(), c.expected) << (c.root ? c.root : "(unset)");
  }
  for (const auto& [name, value] : saved) {
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
}

}  // namespace
}  // namespace tvx::sim
