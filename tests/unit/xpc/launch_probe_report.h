#pragma once

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/temp_dir.h"

namespace tvx::testing {

// The report that the launch probe (launch_probe.cpp) writes of how it was started: its lines
// "KIND VALUE" ("arg", "env", "fd", ...) gathered by kind, in order.
inline std::map<std::string, std::vector<std::string>> readLaunchReport(
    const std::filesystem::path& file) {
  std::map<std::string, std::vector<std::string>> report;
  std::istringstream lines(TempDir::read(file));
  for (std::string line; std::getline(lines, line);) {
    auto space = line.find(' ');
    report[line.substr(0, space)].push_back(line.substr(space + 1));
  }
  return report;
}

}  // namespace tvx::testing
