/*
 * Compares a call command with the app's channel contracts and returns warnings as text, leaving
 * the command as it is. A method that is not known gets at most one warning, from unknownMethod,
 * and no further checks. For a known one, callWarnings goes through the given arguments in order,
 * then gathers the required keys that are absent into one last warning.
 */
#include "ui_console/call_warnings.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "channel/update_channel_contract.h"
#include "channel/vpn_channel_contract.h"
#include "ui_console/listing.h"
#include "ui_console/nearest_name.h"
#include "ui_console/secret_mask.h"

namespace tvx::ui {

namespace {

// An empty value is not among these words, because empty is what really switches a flag off.
bool spellsOff(const std::string& value) {
  std::string v = lowerCase(value);
  return v == "false" || v == "0" || v == "no" || v == "off";
}

// The whole text must be digits: from_chars takes no sign or leading space for an unsigned number,
// and the check of end refuses "80x". "0" and "65536" fail the range.
bool isPort(const std::string& value) {
  unsigned number = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  return !value.empty() && error == std::errc() && end == value.data() + value.size() &&
         number >= 1 && number <= 65535;
}

// Takes only numeric addresses, so a host name fails. The buffer has the size of the larger IPv6
// form and serves both.
bool isAddress(const std::string& value) {
  unsigned char buffer[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, value.c_str(), buffer) == 1 ||
         ::inet_pton(AF_INET6, value.c_str(), buffer) == 1;
}

// A value as a warning repeats it: cut short.
std::string shown(const std::string& value) {
  // A value of 45 bytes comes out as its first 40 and three dots; one of exactly 40 is unchanged.
  return value.size() > 40 ? value.substr(0, 40) + "..." : value;
}

void unknownMethod(const CallCommand& call, std::vector<std::string>& warnings) {
  // A call that expects the not-implemented answer names an unknown method on purpose.
  bool meant = call.expectation && call.expectation->kind == Expectation::Kind::notImplemented;
  if (meant) return;
  std::vector<std::string_view> names;
  for (const auto& method : channelMethods()) {
    if (method.channel == call.channel) names.push_back(method.name());
  }
  // Any name found means the channel is a known one, so only the method is wrong; with none, the
  // channel itself is in question.
  if (!names.empty()) {
    std::string text =
        call.channel + " has no method " + call.method + ": the app answers not implemented";
    std::string near = nearestName(call.method, names);
    if (!near.empty()) text += " (did you mean " + near + "?)";
    warnings.push_back(text);
    return;
  }
  if (call.channel.rfind(kPluginChannelPrefix, 0) == 0) return;  // a plugin's: not known here
  warnings.push_back(call.channel + " is none of the app's channels (" +
                     std::string(vpn_channel::kName) + ", " + std::string(update_channel::kName) +
                     ", " + kPluginChannelPrefix + "...): the app answers not implemented");
}

}  // namespace

std::vector<std::string> callWarnings(const CallCommand& call, WarningOptions options) {
  std::vector<std::string> warnings;
  const ChannelMethod* method = call.known();
  if (method == nullptr) {
    unknownMethod(call, warnings);
    return warnings;
  }
  const MethodContract& contract = *method->contract;
  std::vector<std::string_view> keyNames;
  for (const KeyContract& key : contract.keys) keyNames.push_back(key.name);

  for (const auto& [name, value] : call.arguments) {
    const KeyContract* key = contract.key(name);
    if (key == nullptr) {
      std::string text =
          call.method + " does not read the key " + maskSecrets(name) + ": the app ignores it";
      std::string near = nearestName(name, keyNames);
      if (!near.empty()) text += " (did you mean " + near + "?)";
      warnings.push_back(text);
      continue;
    }
    // Such a value does the opposite of what it says: "off" is not empty, so it switches the flag
    // on.
    if (key->rule == KeyContract::Rule::flag && spellsOff(value)) {
      warnings.push_back(name + "=" + value + " switches it on: any non-empty value does; write " +
                         name + "= (empty) or leave it out to switch it off");
    }
    if (key->secret && value.empty()) {
      warnings.push_back(name + " is empty: the app sends it on as given, and the tunnel has no " +
                         name + " to use");
    }
    // The checks on a key are independent, so one argument can bring several warnings. An empty
    // port or address is warned about too.
    if (key->form == KeyContract::Form::port && !isPort(value)) {
      warnings.push_back(name + "=" + shown(value) +
                         " is not a port number from 1 to 65535: the app sends it as given");
    }
    if (key->form == KeyContract::Form::address && !isAddress(value)) {
      warnings.push_back(name + "=" + shown(value) +
                         " is not an IPv4 or IPv6 address: the app sends it as given");
    }
  }
  std::vector<std::string> missing;
  for (const KeyContract& key : contract.keys) {
    if (!key.required || call.argument(key.name) != nullptr) continue;
    // A secret that will be asked for is not missing yet.
    if (key.secret && options.secretsWillBeAsked) continue;
    missing.push_back(std::string(key.name));
  }
  if (!missing.empty()) {
    std::string what = listed(missing) + (missing.size() == 1 ? " is" : " are") + " missing";
    // The contract decides the wording: with an error code the app's answer can be named, without
    // one only the lack of effect.
    if (!contract.missingKeyErrorCode.empty()) {
      warnings.push_back("the app will answer " + std::string(contract.missingKeyErrorCode) + ": " +
                         what);
    } else {
      warnings.push_back("nothing will reach the tunnel: " + what);
    }
  }
  return warnings;
}

}  // namespace tvx::ui
