// The app of the build on a system root where another user has been at work first: a helper
// and job description placed for root to run, folders of that user's, a listener waiting on the
// helper's socket. Nothing of theirs runs as root, and no listener of theirs receives a byte.
// Needs root (to act as that user); skipped otherwise.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "app_machine.h"
#include "support/foreign_listener.h"

namespace tvx::testing {
namespace {

using ::testing::HasSubstr;

constexpr const char* kJobDescription =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
    "<key>Label</key><string>com.tarvenix.mac.helper</string></dict></plist>\n";

void writeFile(const std::filesystem::path& path, const std::string& contents, mode_t mode) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::trunc) << contents;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void giveTo(const std::filesystem::path& path, std::pair<uid_t, gid_t> user) {
  ASSERT_EQ(::chown(path.c_str(), user.first, user.second), 0) << path;
}

TEST(HostileLaunchTest, AHelperPlacedByAnotherUserNeverRunsAsRoot) {
  auto other = AppMachine::separateUser();
  if (!other) GTEST_SKIP() << "acting as another user needs root and a user \"nobody\"";
  struct Case {
    const char* name;
    // Places the helper (given its text) and its job description as the other user could have.
    std::function<void(AppMachine&, const std::string&)> place;
    // "refused": the app does not start; "failed": "access" answers the installation error;
    // "installed": "access" installs the bundle's helper and answers success.
    std::string outcome;
  };
  const Case cases[] = {
      {"a system root the other user made first",
       [&](AppMachine& m, const std::string& helper) {
         writeFile(m.installedHelper(), helper, 0755);
         writeFile(m.root / "Library/LaunchDaemons/com.tarvenix.mac.helper.plist", kJobDescription,
                   0644);
         for (const auto& entry : std::filesystem::recursive_directory_iterator(m.root)) {
           giveTo(entry.path(), *other);
         }
         giveTo(m.root, *other);
       },
       "refused"},
      {"the helper's folder the other user's",
       [&](AppMachine& m, const std::string& helper) {
         writeFile(m.installedHelper(), helper, 0755);
         writeFile(m.root / "Library/LaunchDaemons/com.tarvenix.mac.helper.plist", kJobDescription,
                   0644);
         giveTo(m.installedHelper(), *other);
         giveTo(m.installedHelper().parent_path(), *other);
       },
       "failed"},
      {"the helper the other user's, in folders of root's",
       [&](AppMachine& m, const std::string& helper) {
         writeFile(m.installedHelper(), helper, 0755);
         writeFile(m.root / "Library/LaunchDaemons/com.tarvenix.mac.helper.plist", kJobDescription,
                   0644);
         giveTo(m.installedHelper(), *other);
       },
       "installed"},
      {"the job description writable by everyone",
       [&](AppMachine& m, const std::string& helper) {
         writeFile(m.installedHelper(), helper, 0755);
         writeFile(m.root / "Library/LaunchDaemons/com.tarvenix.mac.helper.plist", kJobDescription,
                   0666);
       },
       "installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppMachine machine;
    const std::filesystem::path ran = machine.dir / "planted-helper-ran";
    ASSERT_NO_FATAL_FAILURE(c.place(machine, "#!/bin/sh\nid -u > '" + ran.string() + "'\n"));
    machine.launch();
    if (c.outcome == "refused") {
      EXPECT_EQ(machine.app->exitStatus(), 1);
      std::string errors = machine.app->errors();
      EXPECT_THAT(errors, HasSubstr("refusing the system root: " + machine.root.string() +
                                    " is owned by another user"));
      EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    } else {
      auto ui = machine.connect();
      ASSERT_NE(ui, nullptr);
      auto reply = ui->call(kVpnChannel, "access");
      ASSERT_TRUE(reply);
      if (c.outcome == "failed") {
        EXPECT_THAT(describe(*reply),
                    HasSubstr("error xpc_connection_error: Helper installation error. "));
        EXPECT_THAT(describe(*reply), HasSubstr(machine.installedHelper().parent_path().string() +
                                                " is owned by another user"));
      } else {
        EXPECT_EQ(describe(*reply), "absent") << machine.app->errors();
        EXPECT_TRUE(readFile(machine.installedHelper()) == readFile(machine.bundledHelper()))
            << "the bundle's helper did not replace the one placed there";
        EXPECT_NE(readFile(machine.daemonJournal()).find("access:completion:"), std::string::npos);
      }
      EXPECT_THAT(machine.app->errors(),
                  HasSubstr("service management: com.tarvenix.mac.helper is not loaded: "));
    }
    EXPECT_FALSE(std::filesystem::exists(ran)) << "the placed helper ran as user " << readFile(ran);
  }
}

TEST(HostileLaunchTest, AListenerOfAnotherUserOnTheHelpersSocketGetsNoToken) {
  auto other = AppMachine::separateUser();
  if (!other) GTEST_SKIP() << "a listener of another user needs root and a user \"nobody\"";
  AppMachine machine;
  ForeignListener planted(machine.helperSocket(), other->first, other->second, true);
  ASSERT_TRUE(planted.listening());
  machine.launch();
  auto ui = machine.connect();
  ASSERT_NE(ui, nullptr);
  // The first call installs the helper and connects: the socket is not the helper's, so the
  // helper is launched as when nobody listens, and its daemon takes the socket's place.
  ASSERT_NO_FATAL_FAILURE(callAbsent(*ui, "access")) << machine.app->errors();
  const std::string token = "token-5c0ffee-for-the-helper-only";
  ASSERT_NO_FATAL_FAILURE(callAbsent(*ui, "set_token",
                                     textMap({{"app", "tarvenix"},
                                              {"uid", "uid-1"},
                                              {"token", token},
                                              {"device", "laptop"},
                                              {"version", "1.0.0"}})));
  EXPECT_NE(readFile(machine.daemonJournal()).find("setToken:"), std::string::npos)
      << "the token went to the helper";
  planted.update();
  EXPECT_EQ(planted.readsWithBytes(), 0u) << "the listener received bytes";
  std::string errors = machine.app->errors();
  EXPECT_THAT(errors, HasSubstr("xpc: not connecting to com.tarvenix.mac.helper: " +
                                machine.helperSocket().string() + " is owned by another user"));
}

}  // namespace
}  // namespace tvx::testing
