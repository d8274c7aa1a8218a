#pragma once

#include <string>
#include <string_view>

namespace tvx::ui {

// The line with the value of every token and uid replaced by "***", for showing a line back
// (echo, history, errors, transcript). Covers the ways a person types the pair, keys in any
// letter case: token=V, token = V, token= V, token =V, token:V, and token V (a bare key takes
// the next word); with a separator, a key one letter away counts too ("tokne=V", "UDI = V").
// Quoted values are masked whole and
// an unterminated quote masks to the end of the line. Inside a word, a query pair ?token=V or
// &uid=V is masked up to the next & or #; a JSON member "token": "V" is masked too. Everything
// else is kept as written.
std::string maskSecrets(const std::string& line);

// `text` with its ASCII letters in lower case.
std::string lowerCase(std::string_view text);

// Whether `key` names a secret exactly (in any letter case): token or uid.
bool isSecretKey(const std::string& key);

// Whether `key` is a secret key or one letter away from one (a typo the person still meant as
// the secret): what maskSecrets masks in a command's pairs.
bool looksLikeSecretKey(const std::string& key);

// The number of single-letter edits (insert, delete, replace, swap two neighbours) between `a`
// and `b`, compared as written.
std::size_t editDistance(std::string_view a, std::string_view b);

}  // namespace tvx::ui
