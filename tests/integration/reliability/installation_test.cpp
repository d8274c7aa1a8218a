// The helper's installation cut short by a kill of the app: whatever moment the kill comes, no
// helper file stands without its job description, and the next start of the app ends with a
// working helper.

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "app_machine.h"
#include "support/eventually.h"

namespace tvx::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kInstallationSteps = 7;

std::filesystem::path jobDescription(const AppMachine& machine) {
  return machine.root / "Library/LaunchDaemons/com.tarvenix.mac.helper.plist";
}

// What a killed installation left, as a short name.
std::string leftState(const AppMachine& machine) {
  bool helper = std::filesystem::exists(machine.installedHelper());
  bool description = std::filesystem::exists(jobDescription(machine));
  int temporaries = 0;
  for (const char* folder : {"Library/PrivilegedHelperTools", "Library/LaunchDaemons"}) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(machine.root / folder, ignored)) {
      std::string name = entry.path().filename().string();
      if (name != "com.tarvenix.mac.helper" && name != "com.tarvenix.mac.helper.plist") {
        ++temporaries;
      }
    }
  }
  std::string state = helper ? (description ? "helper and description" : "helper alone")
                             : (description ? "description alone" : "nothing");
  if (temporaries != 0) state += " and temporary files";
  return state;
}

// Starts the app with `options`, asks for "access" (which installs the helper) and waits until
// the app has been killed, by itself or by `kill` (which runs once the call is sent).
void installUntilKilled(AppMachine& machine, std::vector<std::string> options,
                        const std::function<void()>& kill = {}) {
  machine.launch(std::move(options));
  auto ui = machine.connect();
  ASSERT_NE(ui, nullptr);
  ASSERT_TRUE(ui->send(Connection::callFrame(1, kVpnChannel, "access", std::nullopt)));
  if (kill) kill();
  ASSERT_TRUE(eventually([&] { return !machine.app->running(); }, 20s)) << "the app lives on";
  // A helper launch under way when the app was killed may hold its socket a moment longer; the
  // next start is not to be confused with it.
  ASSERT_TRUE(
      eventually([&] { return !Connection(machine.appSocket(), machine.userId()).ok(); }, 20s))
      << "the killed app's socket still accepts";
}

// Starts the app again and requires a working helper: "access" and "on" answered as success,
// and the daemon's journal showing that it served them with the core library.
void expectWorkingHelperAfterRestart(AppMachine& machine) {
  machine.launch();
  // What the restarted app and the daemon said, for a failure's message.
  auto evidence = [&] {
    return "app " + std::string(machine.app->running() ? "running" : "ended") + "\napp output:\n" +
           machine.app->output() + "\napp errors:\n" + machine.app->errors() + "\ndaemon log:\n" +
           readFile(machine.daemonLog());
  };
  auto ui = machine.connect();
  ASSERT_NE(ui, nullptr) << evidence();
  ASSERT_NO_FATAL_FAILURE(callAbsent(*ui, "access")) << evidence();
  ASSERT_NO_FATAL_FAILURE(callAbsent(*ui, "on", textMap({{"tlsMode", "1"}}))) << evidence();
  EXPECT_TRUE(std::filesystem::exists(machine.installedHelper()));
  EXPECT_EQ(leftState(machine), "helper and description");
  EXPECT_EQ(readFile(machine.daemonLog()).find("core library refused"), std::string::npos)
      << readFile(machine.daemonLog());
  EXPECT_NE(readFile(machine.daemonJournal()).find("iosOn:"), std::string::npos);
  ui.reset();
  machine.app->signal(SIGTERM);
  EXPECT_EQ(machine.app->exitStatus(), 0);
  machine.stopDaemon();
}

TEST(ReliabilityInstallation, KilledAtEveryStepTheNextStartEndsWithAWorkingHelper) {
  for (int step = 1; step <= kInstallationSteps; ++step) {
    SCOPED_TRACE("killed at step " + std::to_string(step));
    AppMachine machine;
    ASSERT_NO_FATAL_FAILURE(
        installUntilKilled(machine, {"--kill-during-installation", std::to_string(step)}));
    std::string state = leftState(machine);
    EXPECT_EQ(state.rfind("helper alone", 0), std::string::npos)
        << "a helper file without its job description";
    ASSERT_NO_FATAL_FAILURE(expectWorkingHelperAfterRestart(machine));
  }
}

// A helper file that stands without its job description (left by an installation of an older
// app that was killed between the two) is not an installed helper: the next call installs it.
TEST(ReliabilityInstallation, HelperFileWithoutJobDescriptionIsInstalledAgain) {
  AppMachine machine;
  std::filesystem::create_directories(machine.installedHelper().parent_path());
  std::filesystem::copy_file(machine.bundledHelper(), machine.installedHelper());
  ASSERT_NO_FATAL_FAILURE(expectWorkingHelperAfterRestart(machine));
  EXPECT_NE(readFile(machine.dir / "app.out")
                .find("Helper job description is missing or unreadable; installing the Helper "
                      "again"),
            std::string::npos);
}

// Kills at random moments of installations slowed to a few milliseconds a step; the number of
// kills comes from TVX_INSTALL_KILLS (default 100).
TEST(ReliabilityInstallation, KilledAtRandomMomentsEveryNextStartEndsWithAWorkingHelper) {
  const int kills = countFromEnvironment("TVX_INSTALL_KILLS", 100);
  constexpr int kStepMilliseconds = 4;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay(0, (kInstallationSteps + 1) * kStepMilliseconds * 1000);
  std::map<std::string, int> states;
  for (int kill = 1; kill <= kills; ++kill) {
    int microseconds = delay(random);
    SCOPED_TRACE("kill " + std::to_string(kill) + " after " + std::to_string(microseconds) + " us");
    AppMachine machine;
    ASSERT_NO_FATAL_FAILURE(installUntilKilled(
        machine, {"--installation-step-ms", std::to_string(kStepMilliseconds)}, [&] {
          std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
          machine.app->signal(SIGKILL);
        }));
    std::string state = leftState(machine);
    ++states[state];
    EXPECT_EQ(state.rfind("helper alone", 0), std::string::npos)
        << "a helper file without its job description";
    ASSERT_NO_FATAL_FAILURE(expectWorkingHelperAfterRestart(machine));
  }
  std::string seen;
  for (const auto& [state, count] : states)
    seen += " " + state + ": " + std::to_string(count) + ";";
  std::printf("%d kills, each followed by a working helper; left by the kills:%s\n", kills,
              seen.c_str());
}

}  // namespace
}  // namespace tvx::testing
