#pragma once

#include <string>
#include <vector>

#include "ui_console/command.h"

namespace tvx::ui {

// Channels of the platform plugins, which the app serves too.
inline constexpr const char* kPluginChannelPrefix = "com.tarvenix.plugins/";

struct WarningOptions {
  // Count the call's token and uid as given: the console is about to ask for the ones that are
  // missing (or were recalled masked).
  bool secretsWillBeAsked = false;
};

// What the console says before it sends `call`, where the app will take the call but not do
// what the person most likely meant, all from the channels' contracts: a method the channel does
// not have or a channel the app does not serve (it answers not implemented); a key the method
// does not read (with the nearest known one); a flag value that spells off (any non-empty
// value switches it on); a required key missing (nothing is sent on) or, for a token or uid,
// empty; a port that is not a number from 1 to 65535 or an address that is not one (the console's
// own checks: the app sends what it is given). Never repeats a value of a token or uid.
std::vector<std::string> callWarnings(const CallCommand& call, WarningOptions options = {});

}  // namespace tvx::ui
