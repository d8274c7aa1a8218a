/*
 * Turns the command line into a checked LaunchOptions, or into a text and an exit status. CLI11
 * first fills plain local variables and enforces the ranges and the permitted words. The code
 * after it then catches empty paths, makes paths absolute and maps the authorization word to its
 * enum value. No file or folder is created here.
 */
#include "appkit/launch_options.h"

#include <CLI/CLI.hpp>
#include <map>
#include <sstream>

namespace tvx::sim {

Result<LaunchOptions, LaunchOptionsError> LaunchOptions::parse(
    int argc, const char* const* argv, const std::filesystem::path& defaultRoot) {
  CLI::App cli("Tarvenix on the simulated machine", argc > 0 ? argv[0] : "Tarvenix");
  std::string root;
  std::string authorization = "allow";
  cli.add_option("--system-root", root,
                 "root folder of the simulated machine (created when missing)");
  cli.add_option("--authorization", authorization,
                 "the administrator's answer to every authorization prompt")
      ->check(CLI::IsMember({"allow", "deny", "cancel"}));
  std::string output;
  cli.add_option("--output", output,
                 "append standard output and standard error to this file (never through a "
                 "link), rotated at 8 MiB keeping one previous file, FILE.1");
  int killAt = 0;
  int stepMilliseconds = 0;
  cli.add_option("--kill-during-installation", killAt,
                 "for reliability tests: end this process with SIGKILL when an installation of "
                 "the helper reaches this step (1 to 7)")
      ->check(CLI::Range(1, 7));
  cli.add_option("--installation-step-ms", stepMilliseconds,
                 "for reliability tests: make each step of an installation of the helper take "
                 "this many milliseconds longer")
      ->check(CLI::Range(0, 10000));
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // exit prints to the given streams, so the text is captured for the caller instead of reaching
    // the terminal. Its status is 0 for help; each other CLI11 code is folded into 2.
    std::ostringstream out;
    std::ostringstream err;
    // A request for help is answered on standard output; anything else is a usage error.
    int status = cli.exit(error, out, err);
    return LaunchOptionsError{status == 0 ? 0 : 2, status == 0 ? out.str() : err.str()};
  }
  LaunchOptions options;
  // count tells an option given as empty text from one not given at all. Past this check an empty
  // root can only mean that the default applies.
  if (cli.count("--system-root") != 0 && root.empty()) {
    return LaunchOptionsError{2, "--system-root: the folder must not be empty\n"};
  }
  std::error_code error;
  std::filesystem::path chosen = root.empty() ? defaultRoot : std::filesystem::path(root);
  // A relative path is resolved against the current directory, then "." and ".." are removed by
  // text alone, without following links: "../sim" given in /home/u becomes /home/sim.
  options.systemRoot = std::filesystem::absolute(chosen, error).lexically_normal();
  if (error) return LaunchOptionsError{2, "--system-root: " + error.message() + "\n"};
  if (cli.count("--output") != 0) {
    if (output.empty()) return LaunchOptionsError{2, "--output: the file must not be empty\n"};
    options.output = std::filesystem::absolute(output, error).lexically_normal();
    if (error) return LaunchOptionsError{2, "--output: " + error.message() + "\n"};
  }
  static const std::map<std::string, AuthorizationAnswer> kAnswers = {
      {"allow", AuthorizationAnswer::allow},
      {"deny", AuthorizationAnswer::deny},
      {"cancel", AuthorizationAnswer::cancel}};
  // at cannot throw here, because IsMember lets only these three words through and the default is
  // one of them. A new answer has to be added in both places.
  options.authorization = kAnswers.at(authorization);
  options.killDuringInstallation = killAt;
  options.installationStepMilliseconds = stepMilliseconds;
  return options;
}

}  // namespace tvx::sim
