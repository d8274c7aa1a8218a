#include "ui_console/secret_mask.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "ui_console/channel_methods.h"

namespace tvx::ui {

namespace {

constexpr const char* kMask = "***";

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

// Where the quote that opens at `at` closes (a backslash escapes within double quotes), or npos.
std::size_t closingQuote(const std::string& text, std::size_t at) {
  char quote = text[at];
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == quote) return i;
    if (quote == '"' && text[i] == '\\') ++i;
  }
  return std::string::npos;
}

// The first of `separators` in `word` outside quotes (a quote that is never closed quotes
// nothing), or npos.
std::size_t separatorOutsideQuotes(const std::string& word, const char* separators) {
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] == '"' || word[i] == '\'') {
      std::size_t close = closingQuote(word, i);
      if (close != std::string::npos) {
        i = close;
        continue;
      }
    }
    if (std::strchr(separators, word[i]) != nullptr) return i;
  }
  return std::string::npos;
}

std::string withoutQuotes(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '"' && c != '\'') out += c;
  }
  return out;
}

// A value that already shows no secret: the mask itself or a journal's "<redacted>", perhaps
// quoted and followed by JSON punctuation.
bool alreadyMasked(std::string_view value) {
  std::string bare = withoutQuotes(value);
  while (!bare.empty() && (bare.back() == ',' || bare.back() == '}' || bare.back() == ']')) {
    bare.pop_back();
  }
  return bare == kMask || bare == "<redacted>";
}

// "token": "V" anywhere in the line (JSON), the key compared exactly in any letter case.
std::string maskJsonMembers(const std::string& line) {
  std::string out;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] != '"') {
      out += line[i++];
      continue;
    }
    std::size_t close = line.find('"', i + 1);
    if (close == std::string::npos) break;
    std::string key = line.substr(i + 1, close - i - 1);
    out.append(line, i, close + 1 - i);
    i = close + 1;
    if (!isSecretKey(key)) continue;
    std::size_t j = i;
    while (j < line.size() && isBlank(line[j])) ++j;
    if (j >= line.size() || line[j] != ':') continue;
    ++j;
    while (j < line.size() && isBlank(line[j])) ++j;
    if (j >= line.size() || line[j] != '"') continue;
    std::size_t end = j + 1;
    while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
    std::string value = line.substr(j + 1, std::min(end, line.size()) - j - 1);
    out.append(line, i, j + 1 - i);
    out += value == "<redacted>" ? value : kMask;
    if (end >= line.size()) return out;  // an unterminated value is masked to the end
    out += '"';
    i = end + 1;
  }
  if (i < line.size()) out.append(line, i, std::string::npos);
  return out;
}

// ?token=V and &uid=V inside a word: masked up to the next &, # or quote.
std::string maskQueryPairs(const std::string& word) {
  std::string out;
  std::size_t i = 0;
  while (i < word.size()) {
    char c = word[i];
    out += c;
    ++i;
    if (c != '?' && c != '&' && c != ';') continue;
    std::size_t equals = word.find('=', i);
    if (equals == std::string::npos) continue;
    std::string key = word.substr(i, equals - i);
    if (!isSecretKey(key)) continue;
    std::size_t end = word.find_first_of("&#;\"'", equals + 1);
    if (end == std::string::npos) end = word.size();
    out.append(word, i, equals + 1 - i);
    std::string value = word.substr(equals + 1, end - equals - 1);
    out += alreadyMasked(value) ? value : kMask;
    i = end;
  }
  return out;
}

}  // namespace

std::string lowerCase(std::string_view text) {
  std::string out;
  for (char c : text) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isSecretKey(const std::string& key) {
  std::string k = lowerCase(key);
  for (std::string_view name : secretKeyNames()) {
    if (k == lowerCase(name)) return true;
  }
  return false;
}

std::size_t editDistance(std::string_view a, std::string_view b) {
  // Optimal string alignment distance.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

bool looksLikeSecretKey(const std::string& key) {
  std::string k = lowerCase(key);
  if (k.size() < 2) return false;
  // A typo of a key is still a word: "{uid" or "x.uid" is something else.
  for (char c : k) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  }
  for (std::string_view name : secretKeyNames()) {
    if (editDistance(k, lowerCase(name)) <= 1) return true;
  }
  return false;
}

std::string maskSecrets(const std::string& raw) {
  const std::string line = maskJsonMembers(raw);
  std::string out;
  // What the previous word left for this one: nothing, a bare key (this word may be its
  // separator or its value), or a separator (this word is the value).
  enum class Pending { none, bareKey, value } pending = Pending::none;
  std::size_t i = 0;
  while (i < line.size()) {
    if (isBlank(line[i])) {
      out += line[i++];
      continue;
    }
    std::size_t end = wordEnd(line, i);
    std::string word = line.substr(i, end - i);
    i = end;

    if (pending != Pending::none && word != "=>") {
      Pending was = pending;
      pending = Pending::none;
      if (was == Pending::bareKey && (word == "=" || word == ":")) {
        out += word;
        pending = Pending::value;
        continue;
      }
      if (was == Pending::bareKey && (word[0] == '=' || word[0] == ':')) {
        out += word[0];
        out += alreadyMasked(word.substr(1)) ? word.substr(1) : kMask;
        continue;
      }
      out += alreadyMasked(word) ? word : kMask;
      continue;
    }
    pending = Pending::none;

    // A word quoted whole may hold pairs: 'message=my token abc'; or be a key of its own:
    // "token" VALUE. Only a quote that closes at the word's end makes it whole: "uid"="A B" is
    // a quoted key and a quoted value.
    if (word.size() >= 2 && (word[0] == '"' || word[0] == '\'') &&
        closingQuote(word, 0) == word.size() - 1) {
      std::string inner = word.substr(1, word.size() - 2);
      if (isSecretKey(inner)) {
        pending = Pending::bareKey;
        out += word;
        continue;
      }
      out += word[0] + maskSecrets(inner) + word[0];
      continue;
    }
    std::size_t separator = separatorOutsideQuotes(word, "=:");
    if (separator == std::string::npos) {
      if (isSecretKey(withoutQuotes(word))) pending = Pending::bareKey;
      out += word;
      continue;
    }
    std::string value = word.substr(separator + 1);
    if (separator > 0 && looksLikeSecretKey(withoutQuotes(word.substr(0, separator)))) {
      out += word.substr(0, separator + 1);
      if (value.empty()) {
        pending = Pending::value;
      } else {
        out += alreadyMasked(value) ? value : kMask;
      }
      continue;
    }
    // A quoted value may itself hold pairs: message="my uid=42".
    char quote = value.empty() ? '\0' : value[0];
    if ((quote == '"' || quote == '\'') && value.size() >= 2 && value.back() == quote) {
      out += word.substr(0, separator + 1) + quote +
             maskSecrets(value.substr(1, value.size() - 2)) + quote;
      continue;
    }
    out += maskQueryPairs(word);
  }
  return out;
}

}  // namespace tvx::ui
