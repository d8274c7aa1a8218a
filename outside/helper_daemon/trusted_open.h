#pragma once

#include <sys/types.h>

#include <string>

#include "channel/result.h"
#include "helper_daemon/unique_fd.h"

namespace tvx::daemon {

// Opens the regular file at the absolute `path` for reading so that what is opened is what was
// checked: the path is walked one component at a time from "/", never following a link (a link
// anywhere on the way refuses the path), and "." and ".." are refused. Every folder on the way
// and the file itself must be owned by root or `daemonUser` and writable by no one else (no
// group or other write); the one exception is a root-owned folder with the sticky bit, such as
// /tmp, whose entries nobody else can replace. On success returns the descriptor of the file;
// otherwise why the path is refused.
Result<UniqueFd, std::string> openTrusted(const std::string& path, uid_t daemonUser);

// The folder at the absolute `path`, reached and checked as openTrusted reaches and checks the
// folders on its way, as an O_PATH descriptor. Missing folders are made (mode 0755) when
// `create` is set. The folder itself must moreover be writable by no one else at all (the
// sticky exception does not hold for it): nobody else can make or replace an entry in it.
Result<UniqueFd, std::string> openTrustedFolder(const std::string& path, uid_t daemonUser,
                                                bool create);

}  // namespace tvx::daemon
