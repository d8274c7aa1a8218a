#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace tvx::ui {

// How the app behind a connection that ended has ended, in the words the console closes with:
//   "the app ended (signal 9)"       killed, or crashed
//   "the app ended (exit status 1)"  it exited on its own with a failure
//   "the app was stopped"            it quit, asked from elsewhere (make stop, another console's
//                                    quit, SIGTERM)
//   "the app closed the connection"  it still runs, or nothing more is known
// The app's process (`pid`, when known) is watched for up to `patience`: one that still runs
// only closed the connection. Once it has gone, its exit status comes from `statusFile` when one
// is named (make run writes it there as the shell reports it, 137 for signal 9, once it has
// reaped the app), waiting up to `patience` for it; else its socket file (`socket`) tells a
// quit, which removes it, from an end that left it behind.
std::string describeAppEnding(const std::optional<std::filesystem::path>& statusFile,
                              std::optional<pid_t> pid, const std::filesystem::path& socket,
                              std::chrono::milliseconds patience);

// The words for an exit status as the shell reports it (128 + N for signal N).
std::string endingOfStatus(int status);

}  // namespace tvx::ui
