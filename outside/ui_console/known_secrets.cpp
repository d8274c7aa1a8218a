/*
 * Keeps a list of secret values and replaces them in text. One search, findValue, decides what
 * counts as an occurrence for both masking and anyIn, so the two agree. Masking works on a copy of
 * the list, and the mutex is held only while that copy is made.
 */
#include "ui_console/known_secrets.h"

#include <algorithm>
#include <cctype>

#include "ui_console/secret_mask.h"

namespace tvx::ui {

namespace {

constexpr const char* kMask = "***";

bool isWordCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

// Where `value` occurs in `text` from `from` on as mask() takes it; npos when it does not.
std::size_t findValue(const std::string& text, const std::string& value, std::size_t from) {
  for (std::size_t at = text.find(value, from); at != std::string::npos;
       at = text.find(value, at + 1)) {
    if (value.size() >= KnownSecrets::kShortest) return at;
    // For the value "abc", the text "abcd abc" matches at 5 and not at 0, where a letter follows.
    bool alone = (at == 0 || !isWordCharacter(text[at - 1])) &&
                 (at + value.size() == text.size() || !isWordCharacter(text[at + value.size()]));
    if (alone) return at;
  }
  return std::string::npos;
}

}  // namespace

void KnownSecrets::add(const std::string& value) {
  if (value.empty() || value == kMask) return;
  std::lock_guard lock(mutex_);
  if (std::find(values_.begin(), values_.end(), value) != values_.end()) return;
  values_.push_back(value);
  // With "abcd" replaced before "abcdef", the text "abcdef" would become "***ef" and show the end
  // of the longer value.
  std::stable_sort(values_.begin(), values_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::vector<std::string> KnownSecrets::values() const {
  std::lock_guard lock(mutex_);
  return values_;
}

std::string KnownSecrets::maskValues(std::string text, const std::vector<std::string>& values) {
  for (const auto& value : values) {
    if (value.empty()) continue;
    // The search goes on after the three characters of the mask; otherwise a value such as "*"
    // would be found in its own replacement without end.
    for (std::size_t at = findValue(text, value, 0); at != std::string::npos;
         at = findValue(text, value, at + 3)) {
      text.replace(at, value.size(), kMask);
    }
  }
  return text;
}

std::string KnownSecrets::mask(const std::string& line) const {
  return maskSecrets(maskValues(line, values()));
}

bool KnownSecrets::anyIn(const std::string& text, const std::vector<std::string>& values) {
  for (const auto& value : values) {
    if (!value.empty() && findValue(text, value, 0) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tvx::ui
