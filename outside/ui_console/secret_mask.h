#pragma once

#include <string>

namespace tvx::ui {

// The line with the value of every "token=" and "uid=" word (keys in any letter case) replaced
// by "***", for showing a line back (echo, history, errors). Quoted values are masked whole; an
// unterminated quote masks to the end of the line. Everything else is kept as written.
std::string maskSecrets(const std::string& line);

// Whether `key` names a secret.
bool isSecretKey(const std::string& key);

}  // namespace tvx::ui
