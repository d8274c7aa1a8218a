// Documentation that cannot rot: every example script of examples/ runs, checked strictly,
// against the app of this build in the mode its "# mode:" line names, and the session shown in
// the README gets the replies the README shows.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "console_support.h"

namespace tvx::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::filesystem::path kSource = TVX_SOURCE_DIR;

std::vector<std::filesystem::path> exampleScripts() {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(kSource / "examples")) {
    if (entry.path().extension() == ".txt") found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The mode named by the script's "# mode: helper|packet-tunnel" line.
std::optional<ConsoleMachine::Mode> modeOf(const std::filesystem::path& script) {
  std::ifstream in(script);
  for (std::string line; std::getline(in, line);) {
    if (line == "# mode: helper") return ConsoleMachine::Mode::helper;
    if (line == "# mode: packet-tunnel") return ConsoleMachine::Mode::packetTunnel;
  }
  return std::nullopt;
}

class ExampleTest : public ::testing::TestWithParam<std::filesystem::path> {};

TEST_P(ExampleTest, RunsCleanAgainstTheAppInItsMode) {
  const auto& script = GetParam();
  auto mode = modeOf(script);
  ASSERT_TRUE(mode) << script << " names no mode (# mode: helper or # mode: packet-tunnel)";
  ConsoleMachine machine(*mode);
  ASSERT_TRUE(machine.launch());
  auto console = machine.console({"--strict", "--script", script.string()}, "example");
  EXPECT_EQ(console->exitStatus(), 0) << console->output() << console->errors();
  EXPECT_THAT(console->output(), Not(HasSubstr("warning")));
  EXPECT_THAT(console->output(), Not(HasSubstr("EXAMPLE-TOKEN")));
  EXPECT_THAT(console->output(), Not(HasSubstr("EXAMPLE-UID")));
}

INSTANTIATE_TEST_SUITE_P(Examples, ExampleTest, ::testing::ValuesIn(exampleScripts()),
                         [](const auto& info) {
                           std::string name = info.param.stem().string();
                           std::replace_if(
                               name.begin(), name.end(),
                               [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); },
                               '_');
                           return name;
                         });

TEST(ExampleScripts, OneForEachMode) {
  std::vector<ConsoleMachine::Mode> modes;
  for (const auto& script : exampleScripts()) {
    if (auto mode = modeOf(script)) modes.push_back(*mode);
  }
  EXPECT_THAT(modes, ::testing::Contains(ConsoleMachine::Mode::helper));
  EXPECT_THAT(modes, ::testing::Contains(ConsoleMachine::Mode::packetTunnel));
}

// The README's first "console" block: lines "tarvenix> COMMAND", each followed by the first
// line of what the console answers.
std::vector<std::pair<std::string, std::string>> readmeSession(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::pair<std::string, std::string>> steps;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (!inside) {
      inside = line == "```console";
      continue;
    }
    if (line == "```") break;
    if (line.rfind("tarvenix> ", 0) == 0) {
      steps.emplace_back(line.substr(10), "");
    } else if (!steps.empty() && steps.back().second.empty()) {
      steps.back().second = line;
    }
  }
  return steps;
}

TEST(ReadmeSession, GetsTheRepliesTheReadmeShows) {
  for (const auto& readme : {kSource / "README.md", kSource / "outside/ui_console/README.md"}) {
    SCOPED_TRACE(readme.string());
    auto steps = readmeSession(readme);
    ASSERT_GE(steps.size(), 3u) << "no console session in the README";
    ConsoleMachine machine;
    ASSERT_TRUE(machine.launch());
    // Typed as at the prompt (a step that fails does not end the session), from a file.
    std::string typed;
    for (const auto& [command, reply] : steps) typed += command + "\n";
    auto console = machine.piped("readme", typed);
    EXPECT_EQ(console->exitStatus(), 0) << console->output() << console->errors();
    // Each command's reply, in the order of the commands.
    std::string output = console->output();
    std::size_t at = 0;
    for (const auto& [command, reply] : steps) {
      auto found = output.find(reply + "\n", at);
      ASSERT_NE(found, std::string::npos) << command << " did not answer " << reply << ":\n"
                                          << output.substr(at);
      at = found + reply.size();
    }
  }
}

}  // namespace
}  // namespace tvx::testing
