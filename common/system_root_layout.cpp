/*
 * Reads the environment on each call and neither creates nor checks the folder it picks.
 */
#include "common/system_root_layout.h"

#include <cstdlib>

namespace tvx::common {

std::filesystem::path SystemRootLayout::defaultRoot() {
  if (const char* root = std::getenv("TVX_SYSTEM_ROOT"); root != nullptr && *root != '\0') {
    return root;
  }
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state != '\0') {
    return std::filesystem::path(state) / "tarvenix/system";
  }
  const char* home = std::getenv("HOME");
  // Only an unset HOME becomes "."; an empty one gives .local/state/tarvenix/system, also
  // relative.
  return std::filesystem::path(home != nullptr ? home : ".") / ".local/state/tarvenix/system";
}

}  // namespace tvx::common
