#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "channel/result.h"
#include "helper_daemon/file_identity.h"

namespace tvx::daemon {

// The three plain C entries of the core library that the daemon uses.
struct CoreEntries {
  void (*tunnelInit)(const char* app, const char* name, const char* brand, const char* model,
                     const char* osVersion) = nullptr;
  const char* (*tunnelProperty)(const char* name) = nullptr;
  const char* (*tunnelVersion)() = nullptr;
};

// Why a core library is not used: the error code and the name of Access's reply
// and a line for the daemon's log.
struct LibraryRefusal {
  std::string code;
  std::string name;
  std::string reason;
};

// Loads core libraries that have passed the checks of openTrusted, through the checked
// descriptor itself (/proc/self/fd/N), so the file loaded is the file checked. A library is
// loaded once per file and never unloaded, and its checked descriptor stays open with it. The
// last path that passed is remembered with its file's identity: while one open of that path
// that refuses every link finds the same identity, the checks are not repeated; any change runs
// them again. Thread-safe.
class CoreLibrary {
 public:
  static constexpr const char* kRefused = "dylib_refused";
  static constexpr const char* kLoadFailed = "dylib_load_failed";
  static constexpr const char* kSymbolMissing = "dylib_symbol_missing";

  explicit CoreLibrary(uid_t daemonUser) : daemonUser_(daemonUser) {}

  // The entries of the library at `path`, which the caller has matched against the recorded
  // path. Refused when the file does not pass the checks, does not load, or lacks an entry.
  Result<CoreEntries, LibraryRefusal> load(const std::string& path);

 private:
  struct Loaded {
    int fd;  // kept open so its number, the library's name, is never reused
    CoreEntries entries;
    std::string missing;  // the first entry the library lacks, if any
  };

  // A loaded library's file: its device and inode.
  using Key = std::pair<dev_t, ino_t>;

  // The last path that passed the checks, and the identity of the file they found there (its
  // device and inode are its key in loaded_).
  struct Checked {
    std::string path;
    FileIdentity identity;
  };

  Result<CoreEntries, LibraryRefusal> entriesOf(const Loaded& library) const;

  const uid_t daemonUser_;
  std::mutex mutex_;
  std::map<Key, Loaded> loaded_;
  std::optional<Checked> checked_;
};

}  // namespace tvx::daemon
