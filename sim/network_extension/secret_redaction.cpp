#include "network_extension/secret_redaction.h"

#include <cstddef>
#include <nlohmann/json.hpp>

namespace tvx::sim {
namespace {

bool isSecretKey(const std::string& key) {
  return key == "token" || key == "uid";
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// End (one past the closing quotation mark) of the string that opens at `at`. The text is
// valid JSON, so the string is closed.
std::size_t stringEnd(std::string_view text, std::size_t at) {
  std::size_t i = at + 1;
  while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
  return i + 1;
}

std::size_t skipSpace(std::string_view text, std::size_t at) {
  while (at < text.size() && isSpace(text[at])) ++at;
  return at;
}

}  // namespace

std::map<std::string, std::string> redactOptions(std::map<std::string, std::string> options) {
  for (auto& [key, value] : options) {
    if (isSecretKey(key)) value = kRedacted;
  }
  return options;
}

std::string redactMessage(std::string_view message) {
  if (!nlohmann::json::accept(message)) return std::string(kWithheld);
  std::string out;
  out.reserve(message.size());
  std::size_t i = 0;
  while (i < message.size()) {
    if (message[i] != '"') {
      out += message[i++];
      continue;
    }
    std::size_t end = stringEnd(message, i);
    std::string_view token = message.substr(i, end - i);
    out.append(token);
    i = end;
    std::size_t colon = skipSpace(message, end);
    if (colon >= message.size() || message[colon] != ':') continue;
    // A member name, decoded, so that an escaped spelling of a secret's name is caught too.
    auto name = nlohmann::json::parse(token, nullptr, false);
    if (!name.is_string() || !isSecretKey(name.get_ref<const std::string&>())) continue;
    std::size_t value = skipSpace(message, colon + 1);
    if (value >= message.size() || message[value] != '"') return std::string(kWithheld);
    out.append(message.substr(i, value + 1 - i));
    out += kRedacted;
    out += '"';
    i = stringEnd(message, value);
  }
  return out;
}

}  // namespace tvx::sim
