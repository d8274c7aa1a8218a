#pragma once

#include <string>
#include <vector>

namespace tvx::ui {

// The words Tab offers for the word before the cursor, given the line up to the cursor: the
// first word from the methods of the app's channels and the console's commands; after a method,
// its keys ("key="); after help, what help knows; after call, the app's channels, then the
// channel's methods.
std::vector<std::string> completions(const std::string& beforeCursor);

}  // namespace tvx::ui
