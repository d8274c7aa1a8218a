#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "helper_daemon/peer_process.h"

namespace tvx::daemon {

// Runs a downloaded installer for the application process that asked for it.
class UpdateInstaller {
 public:
  // The refusal when the process named is not the caller, or has ended since.
  static constexpr std::string_view kNotCallersProcess =
      "The process identifier is not the caller's own.";

  struct Job {
    std::string path;        // the installer, as the client named it
    std::int32_t processId;  // the caller's process, checked against `caller` already
    uid_t uid;               // the caller's user and group, whose rights open `path`
    gid_t gid;
    std::shared_ptr<const PeerProcess> caller;  // never null
  };
  // Absent on success, otherwise the description of the error.
  using Done = std::function<void(std::optional<std::string> error)>;

  virtual ~UpdateInstaller() = default;

  // Starts `job` and returns absent; `done` then runs once, on another thread, when the job has
  // ended (not at all when the daemon ends first). Or refuses at once, returning why, and never
  // runs `done`. Any thread.
  virtual std::optional<std::string> start(Job job, Done done) = 0;
};

}  // namespace tvx::daemon
