#pragma once

#include <string>
#include <vector>

#include "ui_console/command.h"

namespace tvx::ui {

// What the console says before it sends `call`, where the app will take the call but not do
// what the person most likely meant: a setting call without a key it needs (the app answers
// and sends nothing on), a key the method does not read (with the nearest known one), a
// useProxy value that spells "off" (any non-empty value switches the proxy on), a method the
// channel does not have. Never repeats a value. Empty for anything else.
std::vector<std::string> callWarnings(const Command& call);

// The known key nearest to `key` (same letters in another case, or a typo of one or two
// letters), or empty.
std::string nearestKey(const std::string& key, const std::vector<const char*>& known);

}  // namespace tvx::ui
