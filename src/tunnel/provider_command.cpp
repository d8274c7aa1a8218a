/*
 * Builds the JSON command texts by plain concatenation. Each command method hands its name and an
 * ordered list of key and value pairs to one shared builder, which writes the values through the
 * escaping code; that code in turn asks a UTF-8 check how many bytes it may copy at a time.
 * Nothing here keeps state between calls, so the methods can be called in any order.
 */
#include "tunnel/provider_command.h"

#include <cstddef>
#include <initializer_list>
#include <utility>

namespace tvx {
namespace {

constexpr std::string_view kAbsent = "(null)";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence that starts at `at`, or 0 when there is none.
std::size_t sequenceLength(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead < 0x80) return 1;
  // C0 and C1 could only begin overlong two-byte forms, and 80 to BF are continuation bytes, so
  // none of them is accepted as a lead.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // Must come before the reads below, which would otherwise run past the end of a text cut off
  // inside a character.
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  }
  return length;
}

void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t length = sequenceLength(text, i);
    // Only one byte is skipped, so a valid character right after a bad byte survives; E2 82 at the
    // end of a text becomes two replacements.
    if (length == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
}

using Member = std::pair<std::string_view, const ProviderCommand::Text*>;

// The command and the keys go in unescaped, so they must hold no character that JSON needs
// escaped. The pointers in the list only have to last for this call.
std::string build(std::string_view command, std::initializer_list<Member> members) {
  std::string out = "{\"cmd\": \"";
  out += command;
  out += '"';
  for (const auto& [key, value] : members) {
    out += ", \"";
    out += key;
    out += "\":\"";
    ProviderCommand::appendStringContents(out, *value);
    out += '"';
  }
  out += '}';
  return out;
}

}  // namespace

// An absent value and the text "(null)" come out the same, while an empty text appends nothing.
void ProviderCommand::appendStringContents(std::string& out, const Text& value) {
  if (value) {
    appendEscaped(out, *value);
  } else {
    out += kAbsent;
  }
}

std::string ProviderCommand::setHive(const Text& ip, const Text& port, const Text& hive,
                                     const Text& dnsProtocol, const Text& uploadSpeedLimit,
                                     const Text& downloadSpeedLimit, const Text& ipv6Enable) {
  return build(kSetHive, {{"ip", &ip},
                          {"port", &port},
                          {"hive", &hive},
                          {"dnsProtocol", &dnsProtocol},
                          {"uploadSpeedLimit", &uploadSpeedLimit},
                          {"downloadSpeedLimit", &downloadSpeedLimit},
                          {"ipv6Enable", &ipv6Enable}});
}

std::string ProviderCommand::setToken(const Text& app, const Text& uid, const Text& token,
                                      const Text& device, const Text& version) {
  return build(kSetToken, {{"app", &app},
                           {"uid", &uid},
                           {"token", &token},
                           {"device", &device},
                           {"version", &version}});
}

std::string ProviderCommand::setForce(const Text& state) {
  return build(kSetForce, {{"state", &state}});
}

std::string ProviderCommand::setRule(const Text& rules) {
  return build(kSetRule, {{"rules", &rules}});
}

}  // namespace tvx
