#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "helper_daemon/peer_process.h"
#include "platform/once_callback.h"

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
  using Done = OnceCallback<void(std::optional<std::string> error)>;
  // Why a job was not started, and its `done`, given back unrun.
  struct Refusal {
    std::string why;
    Done done;
  };

  virtual ~UpdateInstaller() = default;

  // Starts `job` and returns absent; `done` then runs once, on another thread, when the job has
  // ended (not at all when the daemon ends first). Or refuses at once, returning why with `done`
  // unrun. Any thread.
  virtual std::optional<Refusal> start(Job job, Done done) = 0;
};

}  // namespace tvx::daemon
