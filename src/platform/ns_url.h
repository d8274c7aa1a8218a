#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tvx {

// An absolute URL. Made only from a text that is a valid absolute URL reference: a scheme
// (a letter, then letters, digits, "+", "-" or "."), a colon, then printable ASCII without
// spaces or the characters  " < > \ ^ ` { | }  (a "%" must start a two-digit hex escape).
class NSURL {
 public:
  static std::optional<NSURL> URLWithString(std::string_view text) {
    if (!isAbsoluteURL(text)) return std::nullopt;
    return NSURL(std::string(text));
  }

  // The URL as a text, exactly as it was given.
  const std::string& absoluteString() const { return text_; }
  // The scheme, in lower case.
  std::string scheme() const {
    std::string scheme = text_.substr(0, text_.find(':'));
    for (char& c : scheme) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return scheme;
  }

  friend bool operator==(const NSURL&, const NSURL&) = default;

 private:
  explicit NSURL(std::string text) : text_(std::move(text)) {}

  static bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }
  static bool isHex(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  static bool isAbsoluteURL(std::string_view text) {
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) return false;
    for (std::size_t i = 1; i < colon; ++i) {
      char c = text[i];
      if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    for (std::size_t i = colon + 1; i < text.size(); ++i) {
      char c = text[i];
      if (c <= ' ' || c >= 0x7f) return false;  // controls, space and anything beyond ASCII
      if (std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos) return false;
      if (c == '%') {
        if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
        i += 2;
      }
    }
    return true;
  }

  std::string text_;
};

}  // namespace tvx
