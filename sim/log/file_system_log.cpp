/*
 * Stamps each entry with UTC time, process name and pid, and appends it as one escaped line under
 * a mutex.
 */
#include "log/file_system_log.h"

#include <unistd.h>

#include <chrono>
#include <string>

#include "runtime/append_line.h"
#include "runtime/log_text.h"

namespace tvx::sim {

FileSystemLog::FileSystemLog(std::filesystem::path file, std::string process)
    : file_(std::move(file)), process_(std::move(process)) {}

void FileSystemLog::write(std::string_view entry) {
  std::string line = utcTimeText(std::chrono::system_clock::now()) + " " + process_ + "[" +
                     std::to_string(::getpid()) + "]: ";
  appendEscaped(line, entry);
  line += '\n';

  // Lines are built before locking, so concurrent entries may land out of time order.
  std::lock_guard lock(mutex_);
  appendLine(file_, line, "system log");
}

}  // namespace tvx::sim
