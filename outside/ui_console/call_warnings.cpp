#include "ui_console/call_warnings.h"

#include <algorithm>

#include "ui_console/secret_mask.h"

namespace tvx::ui {

namespace {

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

bool spellsOff(const std::string& value) {
  std::string v = lowerCase(value);
  return v == "false" || v == "0" || v == "no" || v == "off";
}

}  // namespace

std::string nearestKey(const std::string& key, const std::vector<const char*>& known) {
  std::string best;
  std::size_t bestDistance = 3;
  for (const char* candidate : known) {
    if (lowerCase(key) == lowerCase(candidate)) return candidate;
    std::size_t distance = editDistance(lowerCase(key), lowerCase(candidate));
    std::size_t allowed = std::min<std::size_t>(2, std::string(candidate).size() / 3);
    if (distance <= allowed && distance < bestDistance) {
      bestDistance = distance;
      best = candidate;
    }
  }
  return best;
}

std::vector<std::string> callWarnings(const Command& call) {
  std::vector<std::string> warnings;
  if (call.kind != Command::Kind::call) return warnings;
  const MethodInfo* info = findMethod(call.channel, call.method);
  if (info == nullptr) {
    bool meant = call.expectation && call.expectation->kind == Expectation::Kind::notImplemented;
    if (meant) return warnings;
    std::vector<const char*> names;
    for (const auto& method : knownMethods()) {
      if (call.channel == method.channel) names.push_back(method.method);
    }
    if (names.empty()) return warnings;  // another channel: the console knows nothing of it
    std::string text =
        call.channel + " has no method " + call.method + ": the app answers not implemented";
    std::string near = nearestKey(call.method, names);
    if (!near.empty()) text += " (did you mean " + near + "?)";
    warnings.push_back(text);
    return warnings;
  }

  auto given = [&](const char* key) {
    return std::any_of(call.arguments.begin(), call.arguments.end(),
                       [&](const auto& pair) { return pair.first == key; });
  };
  for (const auto& [key, value] : call.arguments) {
    bool known =
        std::any_of(info->keys.begin(), info->keys.end(), [&](const char* k) { return key == k; });
    if (!known) {
      std::string text =
          call.method + " does not read the key " + maskSecrets(key) + ": the app ignores it";
      std::string near = nearestKey(key, info->keys);
      if (!near.empty()) text += " (did you mean " + near + "?)";
      warnings.push_back(text);
    }
    if (key == "useProxy" && spellsOff(value)) {
      warnings.push_back("useProxy=" + value +
                         " switches the proxy on: any non-empty value does; write useProxy= "
                         "(empty) or leave it out to switch the proxy off");
    }
  }
  std::vector<std::string> missing;
  for (const char* key : info->required) {
    if (!given(key)) missing.push_back(key);
  }
  if (!missing.empty()) {
    std::string what = listed(missing) + (missing.size() == 1 ? " is" : " are") + " missing";
    if (call.channel == kUpdateChannel) {
      warnings.push_back("the app will answer INVALID_ARGUMENT: " + what);
    } else {
      warnings.push_back("nothing will reach the tunnel: " + what);
    }
  }
  return warnings;
}

}  // namespace tvx::ui
