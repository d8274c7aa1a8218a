/*
 * Checks the order in which the default system root is chosen from the environment:
 * TVX_SYSTEM_ROOT, then XDG_STATE_HOME, then a path under HOME. An empty TVX_SYSTEM_ROOT counts as
 * unset.
 */
#include "common/system_root_layout.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tvx::common {
namespace {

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
    // Copied, because the pointer from getenv may not survive the setenv calls below. The optional
    // keeps an unset variable apart from an empty one.
    saved.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
  }
  ::setenv("HOME", "/home/someone", 1);
  for (const auto& c : cases) {
    c.root != nullptr ? ::setenv("TVX_SYSTEM_ROOT", c.root, 1) : ::unsetenv("TVX_SYSTEM_ROOT");
    c.state != nullptr ? ::setenv("XDG_STATE_HOME", c.state, 1) : ::unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(SystemRootLayout::defaultRoot(), c.expected) << (c.root ? c.root : "(unset)");
  }
  // The checks above are non-fatal, so a failed case still reaches this point and later tests see
  // the original environment.
  for (const auto& [name, value] : saved) {
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
}

}  // namespace
}  // namespace tvx::common
