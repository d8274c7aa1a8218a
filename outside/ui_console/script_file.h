#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ui_console/tunnel_mode.h"

namespace tvx::ui {

// A script for --script, read whole and checked before any line runs: every line must parse;
// warnings (call_warnings.h) are listed too and, with --strict, count as problems. A "# mode:
// helper" or "# mode: packet-tunnel" comment before the first command names the mode the script
// is written for; the caller checks it against the app's before the first line runs.
class ScriptFile {
 public:
  // Reads and checks `path`; the problems and warnings go to `listing`, each line as
  // "FILE: line N: ..." with the script's own tokens and uids masked.
  static ScriptFile load(const std::string& path, bool strict);

  bool readable() const { return readable_; }
  // Lines that do not parse, and with --strict lines with a warning.
  int problems() const { return problems_; }
  bool runnable() const { return readable_ && problems_ == 0; }
  // What the check found: each problem and each warning, with its line number.
  const std::vector<std::string>& listing() const { return listing_; }

  const std::vector<std::string>& lines() const { return lines_; }
  // The mode that the "# mode:" line names, and its line number.
  std::optional<TunnelMode> mode() const { return mode_; }
  int modeLine() const { return modeLine_; }
  // The values its calls give as tokens or uids: masked before the line that gives them runs.
  const std::vector<std::string>& secrets() const { return secrets_; }

 private:
  bool readable_ = false;
  int problems_ = 0;
  std::vector<std::string> listing_;
  std::vector<std::string> lines_;
  std::optional<TunnelMode> mode_;
  int modeLine_ = 0;
  std::vector<std::string> secrets_;
};

// The values that the calls of `lines` give as tokens or uids (keys the mask takes for theirs).
std::vector<std::string> secretValuesOf(const std::vector<std::string>& lines);

}  // namespace tvx::ui
