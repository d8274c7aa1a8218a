/*
 * Joins the two channels' contract tables into one list and answers lookups over it by linear
 * search. The list, and the secret key names drawn from it, are built on first use and live until
 * the program ends, so the pointers the lookups return stay valid.
 */
#include "ui_console/channel_methods.h"

#include <algorithm>

#include "channel/update_channel_contract.h"
#include "channel/vpn_channel_contract.h"

namespace tvx::ui {

const std::vector<ChannelMethod>& channelMethods() {
  static const std::vector<ChannelMethod> methods = [] {
    std::vector<ChannelMethod> all;
    for (const MethodContract* method : vpn_channel::kMethods) {
      all.push_back({vpn_channel::kName, method});
    }
    for (const MethodContract* method : update_channel::kMethods) {
      all.push_back({update_channel::kName, method});
    }
    return all;
  }();
  return methods;
}

const ChannelMethod* findMethod(std::string_view channel, std::string_view method) {
  for (const auto& known : channelMethods()) {
    if (known.channel == channel && known.name() == method) return &known;
  }
  return nullptr;
}

// The VPN channel's methods come first in the list, so a name that both channels had would resolve
// to the VPN one.
const ChannelMethod* findMethodNamed(std::string_view method) {
  for (const auto& known : channelMethods()) {
    if (known.name() == method) return &known;
  }
  return nullptr;
}

bool isAppChannel(std::string_view channel) {
  return channel == vpn_channel::kName || channel == update_channel::kName;
}

const std::vector<std::string_view>& secretKeyNames() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> found;
    for (const auto& method : channelMethods()) {
      for (const KeyContract& key : method.contract->keys) {
        // Several methods may read the same secret key; the search over what was found so far
        // keeps each name in the list once.
        if (key.secret && std::find(found.begin(), found.end(), key.name) == found.end()) {
          found.push_back(key.name);
        }
      }
    }
    return found;
  }();
  return names;
}

std::vector<const MethodContract*> methodsNeededToStart() {
  std::vector<const MethodContract*> needed;
  for (const MethodContract* method : vpn_channel::kMethods) {
    if (method->neededToStart) needed.push_back(method);
  }
  return needed;
}

}  // namespace tvx::ui
