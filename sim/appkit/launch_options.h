#pragma once

#include <filesystem>
#include <string>

#include "channel/result.h"
#include "runtime/authorization_answer.h"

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
//   --output FILE                         standard output and error appended to FILE, which
//                                         rotates as the system's logs do (StandardStreams)
// and two seams for the reliability tests of the helper's installation:
//   --kill-during-installation STEP       the process kills itself (SIGKILL) when an
//                                         installation reaches STEP, 1 to 7 (SimJobBless::Step)
//   --installation-step-ms MS             each step of an installation takes MS longer
// Anything else is refused. The host never sees them.
struct LaunchOptions {
  std::filesystem::path systemRoot;  // absolute
  AuthorizationAnswer authorization = AuthorizationAnswer::allow;
  std::filesystem::path output;    // absolute; empty: the streams the process was given
  int killDuringInstallation = 0;  // 0: never
  int installationStepMilliseconds = 0;

  // `defaultRoot` serves when --system-root is not given.
  static Result<LaunchOptions, LaunchOptionsError> parse(int argc, const char* const* argv,
                                                         const std::filesystem::path& defaultRoot);
};

}  // namespace tvx::sim
