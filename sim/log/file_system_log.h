#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/system_log.h"

namespace tvx::sim {

// The system log of the simulated machine: R/var/log/system.log, appended to one line per entry:
// "<UTC time> <process>[<pid>]: <entry>". The entry's text is last on the line, its control
// characters escaped (appendEscaped), so an entry never spans lines. The file is appended to as
// appendLine does: never through a link, rotated at kRotateAt bytes keeping one previous file,
// no line left cut short. Thread-safe; a write that fails is dropped with one line on standard
// error.
class FileSystemLog : public SystemLog {
 public:
  FileSystemLog(std::filesystem::path file, std::string process);

  void write(std::string_view entry) override;

 private:
  std::mutex mutex_;
  std::filesystem::path file_;
  std::string process_;
};

}  // namespace tvx::sim
