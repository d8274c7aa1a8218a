#pragma once

#include <sys/types.h>

#include <string>

#include "channel/result.h"
#include "helper_daemon/unique_fd.h"

namespace tvx::daemon {

// Why a client's file was not opened.
struct ClientFileError {
  enum class Kind {
    identity,    // the thread could not take the client's identity (a fault of the daemon)
    link,        // the path's last component is a symbolic link, or the path goes through /proc's
    cannotOpen,  // the open failed as it would have failed for the client; `error` says why
    notRegular,  // the file is not a regular file
  };
  Kind kind;
  int error = 0;  // errno for cannotOpen
};

// Opens the regular file at the absolute `path` for reading as the client would: on the calling
// thread only, with the file-system identity switched to user `uid` and group `gid` (and no
// supplementary groups: see dropSupplementaryGroups) for the opens and back before it returns.
// The last component is never followed when it is a link and /proc's links are never followed;
// the file is first reached without being opened, and opened for reading (non-blocking, never
// as a controlling terminal) only once it is known to be a regular file, so a device node or a
// fifo is never opened. What it answers is what the client could learn itself.
Result<UniqueFd, ClientFileError> openAsClient(const std::string& path, uid_t uid, gid_t gid);

// Drops the calling thread's supplementary groups, for this thread alone, so that files are
// opened as a client with that client's user and group only. A process that cannot do this
// (not privileged) keeps its groups; returns whether the thread has no supplementary groups.
bool dropSupplementaryGroups();

}  // namespace tvx::daemon
