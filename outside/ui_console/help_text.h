#pragma once

#include <string>
#include <vector>

namespace tvx::ui {

// The lines of "help": with no topic, every method of the app's channels with its keys and every
// console command with its usage; with a topic, that method (its channel, keys, the keys it
// needs, its time limit and answer there, and its rules, all from the channel's contract) or that
// console command. A topic that names nothing gets one line saying so, with the nearest name.
std::vector<std::string> helpLines(const std::string& topic);

}  // namespace tvx::ui
