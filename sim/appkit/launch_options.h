#pragma once

#include "runtime/authorization_answer.h"

#include <filesystem>
#include <string>

#include "channel/result.h"

namespace tvx::sim {


// Why the command line was not taken: the text to show and the status to exit with (0 for a
// request for help, whose text goes to standard output).
struct LaunchOptionsError {
  int exitStatus;
  std::string text;
};

// The options the simulated platform reads from the application's command line:
//   --system-root DIR                     root folder of the simulated machine
//   --authorization allow|deny|cancel     the administrator's answer (default allow)
// Anything else is refused. The host never sees them.
struct LaunchOptions {
  std::filesystem::path systemRoot;  // absolute
  AuthorizationAnswer authorization = AuthorizationAnswer::allow;

  // `defaultRoot` serves when --system-root is not given.
  static Result<LaunchOptions, LaunchOptionsError> parse(int argc, const char* const* argv,
                                                         const std::filesystem::path& defaultRoot);
};

}  // namespace tvx::sim
