#include "log/file_system_log.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/temporary_root.h"

namespace tvx::sim {
namespace {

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
      {"two\nlines\r\nhere", "two lines  here"},
      {"", ""},
  };
  for (const auto& c : cases) log.write(c.entry);

  auto written = lines(path);
  ASSERT_EQ(written.size(), cases.size());
  const std::regex prefix(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z Tarvenix\[\d+\]: )");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string& line = written[i];
    ASSERT_GE(line.size(), cases[i].ending.size());
    EXPECT_EQ(line.substr(line.size() - cases[i].ending.size()), cases[i].ending);
    EXPECT_TRUE(std::regex_match(line.substr(0, line.size() - cases[i].ending.size()), prefix))
        << line;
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
