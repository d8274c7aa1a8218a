// The console's commands come from two tables: the channels' contracts for the calls, its own
// table for the rest. Help, completion and the report's reading of the transcript follow them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "channel/update_channel_contract.h"
#include "channel/vpn_channel_contract.h"
#include "fakes/temp_dir.h"
#include "ui_console/completion.h"
#include "ui_console/console_commands.h"
#include "ui_console/help_text.h"
#include "ui_console/support_report.h"
#include "ui_console/transcript.h"

namespace tvx::ui {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Ends each line with a newline, the last one too, so that one substring search covers a whole
// help text; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

TEST(UiCommands, EveryCommandAndMethodHasHelpOfItsOwn) {
  std::vector<std::string> names;
  for (const auto& command : consoleCommands()) {
    names.push_back(command.name);
    // rfind with position 0 can match only at the start, so this asks that the usage begins with
    // the command's name. "!N" is the exception: its N is a placeholder, so only the "!" has to be
    // there.
    EXPECT_EQ(command.usage.rfind(command.name == "!N" ? "!" : command.name, 0), 0u)
        << command.usage;
  }
  for (const auto& method : channelMethods()) names.emplace_back(method.name());
  for (const auto& name : names) {
    auto help = helpLines(name);
    // Help of one line would be no more than a heading or an error, hence at least two.
    ASSERT_GE(help.size(), 2u) << name;
    EXPECT_THAT(joined(help), Not(HasSubstr("no command or method"))) << name;
    // The general help has to list each name as well. The two leading spaces tie the match to an
    // indented entry, so a mention inside a sentence after a single space does not count.
    EXPECT_THAT(joined(helpLines("")), HasSubstr(name == "!N" ? "!N" : "  " + name)) << name;
  }
  EXPECT_THAT(joined(helpLines("stauts")),
              HasSubstr("help: no command or method stauts (did you mean status?)"));
}

// The rules a method's help gives are its contract's.
TEST(UiCommands, TheHelpOfAMethodSaysWhatItsContractSays) {
  struct Case {
    const char* topic;
    std::vector<const char*> said;
  };
  // The texts are fragments, so the wording around them may change, but the limits and defaults in
  // them are spelled out here. Changing one in a contract, such as the 40.0 s of inAppUpdate,
  // means changing its row too.
  const Case cases[] = {
      {"set_force_routing",
       {"needs state: without it the app answers ok and sends nothing on",
        "state: when it was never set, the restore of a restarted helper sends \"on\""}},
      {"set_hive",
       {"needs ip, port and hive", "ip: an IPv4 or IPv6 address", "port: a port number from 1",
        "dnsProtocol: left out, the helper gets \"tls\"",
        "uploadSpeedLimit: left out, the helper gets \"6400\""}},
      {"get_status",
       {"the app answers ok: false after 1.0 s (packet-tunnel mode)",
        "helper mode answers not implemented"}},
      {"init",
       {"the app answers ok after 5.0 s (helper mode; packet-tunnel mode answers at once)"}},
      {"on",
       {"useProxy: any non-empty value switches it on", "tlsMode: left out, the helper gets \"0\"",
        "starts the tunnel only once set_hive, set_token and set_force_routing have been given"}},
      {"set_token", {"uid: without it (or with a value from the history) the console asks"}},
      {"inAppUpdate",
       {"needs installerPath: without it the app answers error INVALID_ARGUMENT",
        "the app answers error TIMEOUT after 40.0 s"}},
      {"status", {"A call answered by the time limit or", "interrupted leaves the state unknown"}},
  };
  for (const auto& c : cases) {
    std::string help = joined(helpLines(c.topic));
    for (const char* text : c.said) EXPECT_THAT(help, HasSubstr(text)) << c.topic;
  }
}

TEST(UiCompletion, OffersWhatTheContractsAndTheTableHold) {
  struct Case {
    const char* before;
    std::vector<std::string> offered;
  };
  // The last word is completed, and a trailing space starts a new, empty one: "inAppUpdate "
  // offers its key, while "status " has nothing to offer. Lists are compared whole and in order,
  // so "wa" must give watch before wait-status.
  const Case cases[] = {
      {"set_fo", {"set_force_routing"}},
      {"wa", {"watch", "wait-status"}},
      {"help sta", {"status"}},
      {"set_hive i", {"ip=", "ipv6Enable="}},
      {"set_hive ip=1 po", {"port="}},
      {"inAppUpdate ", {"installerPath="}},
      {"call ", {std::string(vpn_channel::kName), std::string(update_channel::kName)}},
      {"call com.tarvenix.app/inAppUpdate ", {"inAppUpdate"}},
      {"call com.tarvenix.app/vpn set_rules r", {"rules="}},
      {"status ", {}},
      {"!", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(completions(c.before), c.offered) << c.before;
}

// The transcript keeps the lines of help marked; the report neither counts them among the
// errors nor masks their examples, and a line that only looks like one is masked as any other.
TEST(UiSupportReport, TheTranscriptsHelpIsNeitherAnErrorNorMasked) {
  testing::TempDir dir;
  SystemPaths paths(dir / "root");
  {
    // The inner block ends the transcript's life before the report reads the file.
    Transcript transcript(paths.transcript());
    for (const auto& line : helpLines("set_token")) transcript.shownHelp(line);
    for (const auto& line : helpLines("")) transcript.shownHelp(line);
    transcript.shown("error xpc_connection_error: the helper cannot be reached");
    // Passed to shown, not shownHelp, although its text imitates the help mark. Were the text
    // alone to decide, the token in it would reach the report unmasked.
    transcript.shown("help| token=forged-S3CRET");
  }
  SupportReport::Settings settings;
  settings.helperPatience = std::chrono::milliseconds(100);
  SupportReport report(paths, settings);
  auto written = report.write(dir / "report.tar");
  ASSERT_TRUE(written.file) << written.error;
  std::string summary = joined(written.summary);
  EXPECT_THAT(summary, HasSubstr("error xpc_connection_error: the helper cannot be reached"));
  EXPECT_THAT(summary, Not(HasSubstr("error CODE")));
  EXPECT_THAT(summary, Not(HasSubstr("INVALID_ARGUMENT")));
  // The archive is searched as raw bytes, which works because tar stores its members uncompressed.
  std::string archive = testing::TempDir::read(*written.file);
  EXPECT_THAT(archive, HasSubstr("help|   set_token app=... uid=... token=... device=..."));
  EXPECT_THAT(archive, HasSubstr("uid: without it (or with a value from the history)"));
  EXPECT_THAT(archive, Not(HasSubstr("forged-S3CRET")));
  EXPECT_THAT(archive, HasSubstr("]  help| token=***"));
}

// The method names and keys of the two channels are written once, in their contracts: the
// console and the two handlers take them from there. Comments aside, no other file of theirs
// holds one as a quoted text.
TEST(UiContractText, NamesAndKeysOfTheChannelsAreWrittenInTheirContractsOnly) {
  // The test reads the source tree while it runs, so that tree has to be present at the path the
  // build put into TVX_SOURCE_DIR.
  const std::filesystem::path source = TVX_SOURCE_DIR;
  // The words to look for come from the contracts themselves, so a method or key added to these
  // tables is searched for without a change here.
  std::vector<std::string> texts;
  for (const auto* methods : {&vpn_channel::kMethods}) {
    for (const MethodContract* method : *methods) {
      texts.emplace_back(method->name);
      for (const KeyContract& key : method->keys) texts.emplace_back(key.name);
    }
  }
  texts.emplace_back(update_channel::kInAppUpdate.name);
  for (const KeyContract& key : update_channel::kInAppUpdate.keys) texts.emplace_back(key.name);

  std::vector<std::filesystem::path> files;
  // Looks at the folder itself and not at subfolders.
  for (const auto& entry : std::filesystem::directory_iterator(source / "outside/ui_console")) {
    auto extension = entry.path().extension();
    if (extension == ".cpp" || extension == ".h") files.push_back(entry.path());
  }
  for (const char* file : {"src/vpn/vpn_plugin.cpp", "src/vpn/vpn_plugin.h",
                           "src/update/in_app_update.h", "src/update/in_app_update.cpp"}) {
    files.push_back(source / file);
  }
  // The word "off" is also a value: one that a flag may spell, and the argument of watch.
  const std::vector<std::string> values = {"call_warnings.cpp: off", "console_commands.cpp: off"};
  std::vector<std::string> found;
  for (const auto& file : files) {
    std::ifstream in(file);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      auto comment = line.find("//");
      if (comment != std::string::npos) line.resize(comment);
      for (const auto& text : texts) {
        // The quotes are part of the search, so "ip" matches only as a complete literal and is not
        // found inside "ipv6Enable".
        if (line.find("\"" + text + "\"") == std::string::npos) continue;
        std::string where = file.filename().string() + ": " + text;
        if (std::find(values.begin(), values.end(), where) != values.end()) continue;
        found.push_back(file.filename().string() + ":" + std::to_string(number) + ": " + text);
      }
    }
  }
  EXPECT_THAT(found, IsEmpty());
  // Keeps the empty result above from meaning that nothing was searched. Four files come from the
  // fixed list, so at least 17 must come from the console's folder.
  EXPECT_GT(files.size(), 20u);
}

}  // namespace
}  // namespace tvx::ui
