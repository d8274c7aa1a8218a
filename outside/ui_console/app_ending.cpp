#include "ui_console/app_ending.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

namespace tvx::ui {

namespace {

using Clock = std::chrono::steady_clock;

// The status written in `file`, once it is whole (a number and a line feed).
std::optional<int> readStatus(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string text;
  if (!std::getline(in, text) || in.eof()) return std::nullopt;
  try {
    std::size_t used = 0;
    int status = std::stoi(text, &used);
    if (used != text.size() || status < 0 || status > 255) return std::nullopt;
    return status;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Whether process `pid` has ended within `patience`.
bool endedWithin(pid_t pid, std::chrono::milliseconds patience) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd ended{fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&ended, 1, static_cast<int>(patience.count()));
  } while (ready < 0 && errno == EINTR);
  ::close(fd);
  return ready > 0;
}

}  // namespace

std::string endingOfStatus(int status) {
  if (status == 0) return "the app was stopped";
  if (status > 128) return "the app ended (signal " + std::to_string(status - 128) + ")";
  return "the app ended (exit status " + std::to_string(status) + ")";
}

std::string describeAppEnding(const std::optional<std::filesystem::path>& statusFile,
                              std::optional<pid_t> pid, const std::filesystem::path& socket,
                              std::chrono::milliseconds patience) {
  // The process first: one that still runs only closed the connection.
  if (pid && !endedWithin(*pid, patience)) return "the app closed the connection";
  if (statusFile) {
    // Written by the app's parent as soon as it has reaped it.
    auto deadline = Clock::now() + (pid ? patience : patience * 2);
    for (;;) {
      if (auto status = readStatus(*statusFile)) return endingOfStatus(*status);
      if (Clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (!pid) return "the app closed the connection";
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(socket, error))
             ? "the app ended without quitting (killed, or it crashed)"
             : "the app was stopped";
}

}  // namespace tvx::ui
