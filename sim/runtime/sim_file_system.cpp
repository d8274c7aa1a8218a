/*
 * Checks existence with lstat after mapping, so a dangling link counts.
 */
#include "runtime/sim_file_system.h"

#include <sys/stat.h>

namespace tvx::sim {

bool SimFileSystem::itemExists(const std::string& path) const {
  struct stat info;
  return ::lstat(root_.map(path).c_str(), &info) == 0;
}

}  // namespace tvx::sim
