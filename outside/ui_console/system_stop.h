#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "ui_console/system_paths.h"

namespace tvx::ui {

// What "make stop" does on a system root: quits its app (the window server's quit event, then
// SIGTERM when the app stays), stops the helper daemon serving the root (told to exit,
// then SIGTERM; a system daemon outlives the app that launched it), and removes socket files that
// nobody listens on. Says each step. True when nothing of the root runs afterwards.
bool stopSystem(const SystemPaths& paths, std::chrono::milliseconds patience,
                const std::function<void(const std::string&)>& say);

}  // namespace tvx::ui
