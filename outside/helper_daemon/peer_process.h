#pragma once

#include <memory>

#include "helper_daemon/unique_fd.h"

namespace tvx::daemon {

// The process at the other end of a connection, held as a process descriptor that the kernel
// gave when the connection was accepted. The descriptor names that one process for good: once
// the process has ended, it says so, even when its id has since been given to another process.
// Immutable; any thread.
class PeerProcess {
 public:
  explicit PeerProcess(UniqueFd pidfd) : pidfd_(std::move(pidfd)) {}

  // The peer of the connected Unix socket `socket`; none when the kernel gives no process
  // descriptor (the peer has already ended, or the kernel is too old).
  static std::shared_ptr<const PeerProcess> ofSocket(int socket);

  // Whether the process has not ended yet (a process that has ended but was not reaped has
  // ended).
  bool alive() const;

  // The process descriptor, to hand on (it stays owned here). Readable once the process ends.
  int descriptor() const { return pidfd_.get(); }

 private:
  UniqueFd pidfd_;
};

}  // namespace tvx::daemon
