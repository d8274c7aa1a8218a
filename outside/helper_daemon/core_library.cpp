/*
 * Turns a path into usable entry points in two stages. A quick comparison with the last path that
 * passed comes first; the full checks follow, and then a load if the file is new. Both stages end
 * in entriesOf, so a library that lacks an entry is refused on every call.
 */
#include "helper_daemon/core_library.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include "helper_daemon/trusted_open.h"

namespace tvx::daemon {

Result<CoreEntries, LibraryRefusal> CoreLibrary::entriesOf(const Loaded& library) const {
  if (!library.missing.empty()) {
    return LibraryRefusal{kSymbolMissing, library.missing, "core library lacks " + library.missing};
  }
  return library.entries;
}

Result<CoreEntries, LibraryRefusal> CoreLibrary::load(const std::string& path) {
  {
    std::lock_guard lock(mutex_);
    if (checked_ && checked_->path == path) {
      std::optional<FileIdentity> identity = FileIdentity::atPath(path);
      if (identity && *identity == checked_->identity) {
        // The lookup cannot fail: checked_ is set only once its file is in loaded_, and nothing is
        // removed from there.
        return entriesOf(loaded_.at(Key(checked_->identity.device, checked_->identity.inode)));
      }
    }
    checked_.reset();
  }
  // The checks run without the lock, so two threads may both get this far; the lookup under the
  // second lock lets only one of them load the file.
  auto opened = openTrusted(path, daemonUser_);
  if (!opened) return LibraryRefusal{kRefused, path, "core library refused: " + opened.error()};
  UniqueFd fd = std::move(opened).value();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return LibraryRefusal{kRefused, path, "core library cannot be examined"};
  }
  std::lock_guard lock(mutex_);
  const Key key(st.st_dev, st.st_ino);
  auto it = loaded_.find(key);
  if (it == loaded_.end()) {
    std::string viaDescriptor = "/proc/self/fd/" + std::to_string(fd.get());
    void* handle = ::dlopen(viaDescriptor.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* error = ::dlerror();
      // Nothing is recorded for this file and its descriptor closes on return, so a later call
      // tries the load again.
      return LibraryRefusal{kLoadFailed, path,
                            std::string("core library does not load: ") + (error ? error : "")};
    }
    // Loaded for good: the descriptor stays open with the library, even one that lacks an entry
    // (its code may already have run), so that its name is never given to another file.
    Loaded library{fd.release(), {}, {}};
    library.entries.tunnelInit =
        reinterpret_cast<decltype(library.entries.tunnelInit)>(::dlsym(handle, "TunnelInit"));
    library.entries.tunnelProperty = reinterpret_cast<decltype(library.entries.tunnelProperty)>(
        ::dlsym(handle, "TunnelProperty"));
    library.entries.tunnelVersion =
        reinterpret_cast<decltype(library.entries.tunnelVersion)>(::dlsym(handle, "TunnelVersion"));
    if (library.entries.tunnelInit == nullptr) {
      library.missing = "TunnelInit";
    } else if (library.entries.tunnelProperty == nullptr) {
      library.missing = "TunnelProperty";
    } else if (library.entries.tunnelVersion == nullptr) {
      library.missing = "TunnelVersion";
    }
    it = loaded_.emplace(key, library).first;
  }
  // Remembered even when an entry is missing, since the file itself passed the checks.
  checked_ = Checked{path, FileIdentity::of(st)};
  return entriesOf(it->second);
}

}  // namespace tvx::daemon
