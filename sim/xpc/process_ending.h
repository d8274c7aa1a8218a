#pragma once

#include <sys/types.h>

namespace tvx::sim {

// Whether the process `pid` is known to have begun its exit (or to be a zombie). A process that
// exits closes its descriptors one by one, so for a moment a socket of it still accepts
// connections that it will never read. False when it runs, and when it cannot be told (no such
// process, or /proc hides it). Linux: the state and kernel flags of /proc/PID/stat. Any thread.
bool processEnding(pid_t pid);

}  // namespace tvx::sim
