// Secrets: a whole session with a known token and uid, after which neither value is in any byte
// of any file of the system root, nor in the output of the app or the daemon.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_machine.h"

namespace tvx::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string kUid = "uid-7f3a9c51e2d4-never-written";
const std::string kToken = "token-2b8e41d7c9a0f615-never-written";

Value tokenArguments() {
  return textMap({{"app", "tarvenix"},
                  {"uid", kUid},
                  {"token", kToken},
                  {"device", "laptop"},
                  {"version", "1.0.0"}});
}

// Where either secret occurs: under `top` (every regular file's bytes and every entry's name),
// and in `outputs`.
std::vector<std::string> secretsFound(const std::filesystem::path& top,
                                      const std::vector<std::filesystem::path>& outputs,
                                      std::size_t* filesRead) {
  std::vector<std::string> found;
  auto look = [&](const std::filesystem::path& path, const std::string& what) {
    for (const std::string* secret : {&kUid, &kToken}) {
      if (what.find(*secret) != std::string::npos) found.push_back(path.string());
    }
  };
  std::vector<std::filesystem::path> files = outputs;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) {
    look(entry.path(), entry.path().filename().string());
    if (entry.is_regular_file() && !entry.is_symlink()) files.push_back(entry.path());
  }
  for (const auto& file : files) look(file, readFile(file));
  *filesRead = files.size();
  return found;
}

TEST(ReliabilitySecrets, HelperModeSessionWritesNeitherTokenNorUid) {
  AppMachine machine;
  ASSERT_TRUE(machine.startDaemon());
  machine.launch();
  auto ui = machine.connect();
  ASSERT_NE(ui, nullptr);
  callAbsent(*ui, "access");
  callAbsent(*ui, "init",
             textMap({{"app", "tarvenix"},
                      {"device_name", "laptop"},
                      {"device_brand", "acme"},
                      {"device_model", "book"},
                      {"device_os_version", "14.0"}}));
  callAbsent(*ui, "set_token", tokenArguments());
  callAbsent(*ui, "set_hive",
             textMap({{"ip", "203.0.113.10"}, {"port", "443"}, {"hive", "eu-west"}}));
  callAbsent(*ui, "set_force_routing", textMap({{"state", "on"}}));
  callAbsent(*ui, "set_rules", textMap({{"rules", ".*"}}));
  callAbsent(*ui, "on", textMap({{"tlsMode", "1"}, {"dnsMode", "doh"}}));

  // The daemon goes away: the app launches it again and restores the settings, token included.
  std::size_t journalBefore = std::filesystem::file_size(machine.daemonJournal());
  machine.daemon->signal(SIGKILL);
  eventually(
      [&] {
        return readFile(machine.daemonJournal()).substr(journalBefore).find("iosOn:") !=
               std::string::npos;
      },
      kPatience);
  std::string restored = readFile(machine.daemonJournal()).substr(journalBefore);
  ASSERT_THAT(restored, HasSubstr("setToken:app:uid:token:device:version:completion:"));

  callAbsent(*ui, "off");
  ASSERT_TRUE(ui->event("quit"));
  EXPECT_EQ(machine.app->exitStatus(), 0);

  std::size_t filesRead = 0;
  EXPECT_THAT(
      secretsFound(machine.root,
                   {machine.app->out, machine.app->err, machine.daemon->out, machine.daemon->err},
                   &filesRead),
      IsEmpty());
  // The walk saw the journal, the daemon's log and the installed helper's job description.
  EXPECT_GE(filesRead, 7u);
  EXPECT_THAT(readFile(machine.daemonJournal()), HasSubstr(R"("<redacted>","<redacted>")"));
}

TEST(ReliabilitySecrets, PacketTunnelSessionWritesNeitherTokenNorUid) {
  AppMachine machine(AppMachine::Mode::packetTunnel);
  machine.launch();
  auto ui = machine.connect();
  ASSERT_NE(ui, nullptr);
  callAbsent(*ui, "access");
  callAbsent(*ui, "set_token", tokenArguments());
  callAbsent(*ui, "set_hive",
             textMap({{"ip", "203.0.113.10"}, {"port", "443"}, {"hive", "eu-west"}}));
  callAbsent(*ui, "set_force_routing", textMap({{"state", "on"}}));
  callAbsent(*ui, "on", textMap({{"tlsMode", "1"}}));
  // Connected: a new token goes to the running provider as a command message.
  ASSERT_TRUE(eventually(
      [&] {
        auto status = ui->call(kVpnChannel, "get_status");
        return status && describe(*status) == "true";
      },
      kPatience));
  callAbsent(*ui, "set_token", tokenArguments());
  callAbsent(*ui, "off");
  ASSERT_TRUE(ui->event("quit"));
  EXPECT_EQ(machine.app->exitStatus(), 0);

  std::size_t filesRead = 0;
  EXPECT_THAT(secretsFound(machine.root, {machine.app->out, machine.app->err}, &filesRead),
              IsEmpty());
  // The provider saw both: the start options and the message, each with the values redacted.
  std::string journal = readFile(machine.root / "var/log/PacketTunnel.jsonl");
  EXPECT_THAT(journal, HasSubstr(R"("event":"start")"));
  EXPECT_THAT(journal, HasSubstr(R"("event":"message")"));
  EXPECT_THAT(journal, HasSubstr("<redacted>"));
  EXPECT_THAT(readFile(machine.configurations()), HasSubstr("Tarvenix"));
}

}  // namespace
}  // namespace tvx::testing
