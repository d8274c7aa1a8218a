#pragma once

#include <string>

namespace tvx {

// The default file manager, as far as the host needs it. Any thread.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Whether an item of any kind (file, folder, link) exists at `path`.
  virtual bool itemExists(const std::string& path) const = 0;
};

}  // namespace tvx
