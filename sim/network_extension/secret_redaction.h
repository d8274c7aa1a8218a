#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tvx::sim {

// The user's token and uid never reach a journal. These helpers replace them.
inline constexpr std::string_view kRedacted = "<redacted>";
// The text journaled in place of a message whose secrets cannot be located: one that is not a
// JSON text, or whose "token" or "uid" member is not a string.
inline constexpr std::string_view kWithheld = "<withheld>";

// The start options with the values of "token" and "uid" each replaced by kRedacted.
std::map<std::string, std::string> redactOptions(std::map<std::string, std::string> options);

// `message` exactly as given, except that the contents of every string that is the value of a
// member named "token" or "uid" (at any depth) are replaced by kRedacted. kWithheld when the
// message is not valid JSON or such a member's value is not a string.
std::string redactMessage(std::string_view message);

}  // namespace tvx::sim
