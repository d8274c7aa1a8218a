/*
 * Loads a script into memory and checks it without running anything. The lines are stored first,
 * the secret values in them are gathered next, and the checking loop comes last, because each
 * entry it puts in the listing is masked with those values. Parse errors and mode lines with an
 * unknown name raise the problem count, and warnings do so under strict checking.
 */
#include "ui_console/script_file.h"

#include <fstream>
#include <variant>

#include "ui_console/call_warnings.h"
#include "ui_console/command.h"
#include "ui_console/known_secrets.h"
#include "ui_console/secret_mask.h"

namespace tvx::ui {

namespace {

constexpr const char* kModePrefix = "# mode:";

// The set includes "\r" because the file is read in binary and split at "\n", so a line ending in
// CRLF still carries its carriage return. A blank line gives "".
std::string trimmed(const std::string& text) {
  auto begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  auto end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

}  // namespace

// A key one edit away from a secret key counts too, so the value behind "tokne=" is gathered as
// well.
std::vector<std::string> secretValuesOf(const std::vector<std::string>& lines) {
  std::vector<std::string> values;
  for (const auto& line : lines) {
    if (!isCommandLine(line)) continue;
    auto command = parseCommand(line);
    if (!command.ok()) continue;
    const auto* call = std::get_if<CallCommand>(&command.value());
    if (call == nullptr) continue;
    for (const auto& [key, value] : call->arguments) {
      if (looksLikeSecretKey(key) && !value.empty()) values.push_back(value);
    }
  }
  return values;
}

ScriptFile ScriptFile::load(const std::string& path, bool strict) {
  ScriptFile script;
  std::ifstream in(path, std::ios::binary);
  // Here problems_ is still 0, so readable_ alone keeps runnable() false.
  if (!in) return script;
  script.readable_ = true;
  for (std::string line; std::getline(in, line);) script.lines_.push_back(line);
  script.secrets_ = secretValuesOf(script.lines_);
  auto note = [&](std::size_t index, const std::string& text) {
    script.listing_.push_back(path + ": line " + std::to_string(index + 1) + ": " +
                              KnownSecrets::maskValues(text, script.secrets_));
  };
  bool commandSeen = false;
  for (std::size_t i = 0; i < script.lines_.size(); ++i) {
    const std::string line = trimmed(script.lines_[i]);
    if (!isCommandLine(line)) {
      // rfind from position 0 matches at the start of the line alone. Of several valid mode lines
      // before the first command, the last one wins.
      if (commandSeen || line.rfind(kModePrefix, 0) != 0) continue;
      std::string mode = trimmed(line.substr(std::string(kModePrefix).size()));
      if (mode == modeName(TunnelMode::helper)) {
        script.mode_ = TunnelMode::helper;
      } else if (mode == modeName(TunnelMode::packetTunnel)) {
        script.mode_ = TunnelMode::packetTunnel;
      } else {
        note(i, "# mode: names helper or packet-tunnel");
        ++script.problems_;
        continue;
      }
      script.modeLine_ = static_cast<int>(i + 1);
      continue;
    }
    // Set before parsing, so a command that fails to parse also ends the stretch where mode lines
    // count.
    commandSeen = true;
    auto command = parseCommand(line);
    if (!command.ok()) {
      note(i, command.error());
      ++script.problems_;
      continue;
    }
    const auto* call = std::get_if<CallCommand>(&command.value());
    if (call == nullptr) continue;
    for (const auto& warning : callWarnings(*call)) {
      note(i, "warning: " + warning);
      if (strict) ++script.problems_;
    }
  }
  return script;
}

}  // namespace tvx::ui
