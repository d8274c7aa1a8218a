#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace tvx::ui {

// Short requests to the helper daemon's socket, for "make stop" and the support report: frames
// of a 4-byte little-endian length and one encoded value, requests [id, operation, ...] and
// replies [id, values...].
class HelperSocketClient {
 public:
  struct Version {
    std::string version;  // "(none)" when the daemon gave null
    std::string build;
  };

  // Asks the daemon's version (helper_operations::GetVersionWithCompletion); nullopt when
  // nothing listens or no reply comes within `patience`. Never launches the daemon.
  static std::optional<Version> version(const std::filesystem::path& socket,
                                        std::chrono::milliseconds patience);

  // The version of the helper daemon in `program`, which does not run: started alone on a
  // socket of a temporary folder (its log and journal there too), asked, and told to exit.
  // nullopt when it does not serve within `patience` or does not answer.
  static std::optional<Version> versionOfProgram(const std::filesystem::path& program,
                                                 std::chrono::milliseconds patience);

  // Tells the daemon to exit (helper_operations::ExitHelper, id 0, no reply); false when nothing
  // listens.
  static bool askToExit(const std::filesystem::path& socket);

  // Whether something accepts connections on `socket` (a file nobody listens on is stale).
  static bool listening(const std::filesystem::path& socket);
};

}  // namespace tvx::ui
