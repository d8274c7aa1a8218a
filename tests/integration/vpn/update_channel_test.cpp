// The update channel against the real helper daemon: the daemon verifies the installer against
// the development update key made under the build folder and runs it only when it verifies.

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <fstream>

#include "bridge_machine.h"
#include "helper_daemon/installer_runner.h"
#include "update_signature.h"

namespace tvx {
namespace {

using nlohmann::json;
using testing::BridgeMachine;
using testing::journalEntry;
using testing::RecordingResult;
using testing::sign;
using testing::TempDir;

// A signed installer that writes its arguments to PATH.ran; `tamper` changes it after signing.
std::filesystem::path writeInstaller(const TempDir& dir, const std::string& name, bool tamper) {
  std::filesystem::path path = dir.path() / "Downloads" / name;
  dir.write("Downloads/" + name, "#!/bin/sh\necho \"$@\" > '" + path.string() + ".ran'\n");
  ::chmod(path.c_str(), 0755);
  sign(path);
  if (tamper) std::ofstream(path, std::ios::app) << "# changed after signing\n";
  return path;
}

MethodCall updateCall(const std::filesystem::path& installer) {
  return MethodCall{"inAppUpdate", BridgeMachine::texts({{"installerPath", installer.string()}})};
}

TEST(UpdateChannelTest, DaemonRunsASignedInstallerAndRefusesABadSignatureWithItsDescription) {
  ASSERT_GE(sodium_init(), 0);
  BridgeMachine m;
  InAppUpdate& update = m.makeUpdate();
  struct Case {
    const char* name;
    bool tamper;
    MethodReply reply;
  };
  const Case cases[] = {
      {"signed", false, SuccessReply{}},
      {"bad signature", true,
       ChannelError{"INSTALL_FAILED", "Installer failed",
                    Value(std::string(daemon::InstallerRunner::kBadSignature))}},
  };
  std::vector<std::shared_ptr<RecordingResult>> results;
  std::vector<json> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::path installer =
        writeInstaller(m.machine.dir, std::string(c.name) + ".pkg", c.tamper);
    auto result = std::make_shared<RecordingResult>();
    // The first call installs the missing helper and connects; the second reuses the proxy.
    update.handleMethodCall(updateCall(installer), result->result());
    ASSERT_TRUE(testing::answered({result})) << m.machine.log();
    EXPECT_EQ(result->replies(), std::vector<MethodReply>{c.reply});
    EXPECT_EQ(std::filesystem::exists(installer.string() + ".ran"), !c.tamper);
    if (!c.tamper) {
      EXPECT_EQ(TempDir::read(installer.string() + ".ran"),
                "--pid " + std::to_string(::getpid()) + " --pidfd 3\n");
    }
    results.push_back(result);
    expected.push_back(journalEntry(helper_operations::InAppUpdateWithPath::selector,
                                    json::array({installer.string(), ::getpid()})));
  }
  EXPECT_EQ(m.journal(), expected);

  // The 40-second limits pass without a second answer.
  m.queue->advance(InAppUpdate::kLimitSeconds);
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i]->count(), 1u) << cases[i].name;
  }
  EXPECT_TRUE(m.machine.console.lines().empty());
}

}  // namespace
}  // namespace tvx
