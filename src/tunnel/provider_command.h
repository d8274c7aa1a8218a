#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tvx {

// The JSON command messages sent to a running packet-tunnel provider. Each is the UTF-8 text of
// one JSON object, byte for byte as the provider expects it: the member "cmd" first with one
// space after its colon, then each member after a comma and one space with no space around its
// colon, the brace right after the last value, every value a JSON string. No terminator.
//
// Values are escaped as JSON string contents: quotation mark, reverse solidus and U+0000 to
// U+001F; every other character is written unchanged in UTF-8 (a byte sequence that is not
// UTF-8 is written as U+FFFD, so the message always stays valid JSON). An absent value is
// written as "(null)".
class ProviderCommand {
 public:
  using Text = std::optional<std::string>;

  // Command names; each is also the purpose under which the tunnel manager finds the
  // configuration for that command.
  static constexpr std::string_view kSetHive = "sethive";
  static constexpr std::string_view kSetToken = "settoken";
  static constexpr std::string_view kSetForce = "setforce";
  static constexpr std::string_view kSetRule = "setrule";

  // {"cmd": "sethive", "ip":"..", "port":"..", "hive":"..", "dnsProtocol":"..",
  //  "uploadSpeedLimit":"..", "downloadSpeedLimit":"..", "ipv6Enable":".."}
  static std::string setHive(const Text& ip, const Text& port, const Text& hive,
                             const Text& dnsProtocol, const Text& uploadSpeedLimit,
                             const Text& downloadSpeedLimit, const Text& ipv6Enable);
  // {"cmd": "settoken", "app":"..", "uid":"..", "token":"..", "device":"..", "version":".."}
  static std::string setToken(const Text& app, const Text& uid, const Text& token,
                              const Text& device, const Text& version);
  // {"cmd": "setforce", "state":".."}
  static std::string setForce(const Text& state);
  // {"cmd": "setrule", "rules":".."}
  static std::string setRule(const Text& rules);

  // Appends `value` as the contents of a JSON string (without the quotation marks).
  static void appendStringContents(std::string& out, const Text& value);
};

}  // namespace tvx
