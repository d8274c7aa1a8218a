/*
 * Writes entries through the log into a temporary directory and reads the file back line by line.
 * Each line must be a timestamp, the process name and a pid, followed by the entry's text with its
 * control characters escaped. That escaping is what keeps one entry on one line.
 */
#include "log/file_system_log.h"

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/temporary_root.h"

namespace tvx::sim {
namespace {

// "YYYY-MM-DDTHH:MM:SS.mmmZ Tarvenix[pid]: "
bool isLinePrefix(const std::string& prefix) {
  // A 'd' stands for any digit and every other character for itself, so the fixed text must not
  // contain a lowercase d of its own.
  const std::string pattern = "dddd-dd-ddTdd:dd:dd.dddZ Tarvenix[";
  // The 4 is the shortest possible rest: one pid digit and the three characters of "]: ".
  if (prefix.size() < pattern.size() + 4) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    bool ok = pattern[i] == 'd' ? std::isdigit(static_cast<unsigned char>(prefix[i])) != 0
                                : prefix[i] == pattern[i];
    if (!ok) return false;
  }
  std::size_t end = prefix.size() - 3;
  if (prefix.substr(end) != "]: ") return false;
  for (std::size_t i = pattern.size(); i < end; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(prefix[i]))) return false;
  }
  return true;
}

// Splits at line feeds only, so an unescaped one inside an entry would show up as an extra line.
std::vector<std::string> lines(const std::filesystem::path& path) {
  std::istringstream in(testing::readFile(path));
  std::vector<std::string> result;
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

TEST(FileSystemLog, OneLinePerEntryWithTheTextLast) {
  testing::TemporaryRoot root;
  auto path = root.path() / "var/log/system.log";
  FileSystemLog log(path, "Tarvenix");
  struct Case {
    std::string entry;
    std::string ending;
  };
  const std::vector<Case> cases = {
      {"[vpn] reload init The operation could not be completed. (com.tarvenix.mac error 0.)",
       "[vpn] reload init The operation could not be completed. (com.tarvenix.mac error 0.)"},
      {"two\nlines\r\nhere", "two\\nlines\\r\\nhere"},
      {"\x1b[2J\x1b]0;title\x07 forged", "\\x1b[2J\\x1b]0;title\\x07 forged"},
      {"", ""},
  };
  for (const auto& c : cases) log.write(c.entry);

  auto written = lines(path);
  ASSERT_EQ(written.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string& line = written[i];
    // Has to come before the subtraction below, which would wrap around on a line shorter than its
    // expected ending.
    ASSERT_GE(line.size(), cases[i].ending.size());
    EXPECT_EQ(line.substr(line.size() - cases[i].ending.size()), cases[i].ending);
    EXPECT_TRUE(isLinePrefix(line.substr(0, line.size() - cases[i].ending.size()))) << line;
  }
}

TEST(FileSystemLog, AppendsToWhatIsThere) {
  testing::TemporaryRoot root;
  auto path = root.path() / "system.log";
  testing::writeFile(path, "earlier line\n");
  FileSystemLog(path, "Tarvenix").write("later");
  auto written = lines(path);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0], "earlier line");
  EXPECT_TRUE(written[1].ends_with("]: later"));
}

}  // namespace
}  // namespace tvx::sim
