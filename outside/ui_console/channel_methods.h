#pragma once

#include <string_view>
#include <vector>

#include "channel/method_contract.h"

namespace tvx::ui {

// The app's two channels as the console sees them: every method of their contracts
// (vpn_channel_contract.h, update_channel_contract.h), with the channel that carries it.
struct ChannelMethod {
  std::string_view channel;
  const MethodContract* contract;

  std::string_view name() const { return contract->name; }
};

// Every method of both channels: the VPN channel's in its order, then the update channel's.
const std::vector<ChannelMethod>& channelMethods();

// The method of `channel` named `method`, or nullptr.
const ChannelMethod* findMethod(std::string_view channel, std::string_view method);

// The method of either channel named `method`, or nullptr.
const ChannelMethod* findMethodNamed(std::string_view method);

// Whether `channel` is one of the app's two channels.
bool isAppChannel(std::string_view channel);

// The names of the keys that carry a user's token or uid, in either channel.
const std::vector<std::string_view>& secretKeyNames();

// The VPN channel's methods without which a start in packet-tunnel mode starts nothing.
std::vector<const MethodContract*> methodsNeededToStart();

}  // namespace tvx::ui
