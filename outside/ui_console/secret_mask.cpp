#include "secret_mask.h"

#include <cctype>

namespace tvx::ui {

bool isSecretKey(const std::string& key) {
  std::string lower;
  for (char c : key) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "token" || lower == "uid";
}

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The end of the word that starts at `i`, quotes included (to the end of the line when a quote
// is not closed).
std::size_t wordEnd(const std::string& line, std::size_t i) {
  while (i < line.size() && !isBlank(line[i])) {
    char c = line[i];
    if (c != '"' && c != '\'') {
      ++i;
      continue;
    }
    for (++i; i < line.size() && line[i] != c; ++i) {
      if (c == '"' && line[i] == '\\') ++i;
    }
    if (i >= line.size()) return line.size();
    ++i;  // the closing quote
  }
  return i;
}

}  // namespace

std::string maskSecrets(const std::string& line) {
  std::string out;
  std::size_t i = 0;
  while (i < line.size()) {
    if (isBlank(line[i])) {
      out += line[i++];
      continue;
    }
    std::size_t end = wordEnd(line, i);
    std::string word = line.substr(i, end - i);
    std::size_t equals = word.find('=');
    if (equals != std::string::npos) {
      // The key may itself be quoted; compare it without quotes.
      std::string key;
      for (char c : word.substr(0, equals)) {
        if (c != '"' && c != '\'') key += c;
      }
      if (isSecretKey(key)) word = word.substr(0, equals + 1) + "***";
    }
    out += word;
    i = end;
  }
  return out;
}

}  // namespace tvx::ui
