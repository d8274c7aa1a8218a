/*
 * Checks how a bundle is found from the path of its executable and what is read from its
 * Info.plist. An executable in Contents/MacOS belongs to the bundle two folders further up;
 * anywhere else, its own folder stands in and the bundle's special folders are absent. A missing
 * property list is accepted silently, while one that cannot be read is reported as an error. Each
 * fixture test builds a bundle skeleton in a temporary folder and writes the list it needs.
 */
#include "bundle/main_bundle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace tvx::sim {
namespace {

using ::testing::HasSubstr;

// Besides ordinary texts it holds an empty text, a number, a flag and a list, so the tests can
// tell which kinds of value are returned.
constexpr const char* kInfo = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key><string>com.tarvenix.mac</string>
  <key>CFBundleExecutable</key><string>Tarvenix</string>
  <key>NSPrincipalClass</key><string>NSApplication</string>
  <key>NSMainNibFile</key><string>MainMenu</string>
  <key>HelperCFBundleVersion</key><string>100</string>
  <key>EmptyText</key><string></string>
  <key>ANumber</key><integer>7</integer>
  <key>AFlag</key><true/>
  <key>AList</key><array><string>x</string></array>
</dict>
</plist>
)";

class MainBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tvx-bundle-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    app = dir / "Copies" / "Tarvenix.app";
    // Only the folders are made. No executable file is created, so lookup has to work from the
    // path alone.
    std::filesystem::create_directories(app / "Contents/MacOS");
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Replaces any earlier file. The stream closes at the end of the statement, so the text is
  // complete before a bundle reads it.
  void writeInfo(const std::string& text) {
    std::ofstream(app / "Contents/Info.plist", std::ios::binary) << text;
  }

  std::filesystem::path dir;
  std::filesystem::path app;
};

TEST_F(MainBundleTest, IsFoundFromTheExecutableInsideContentsMacOS) {
  writeInfo(kInfo);
  auto bundle = MainBundle::forExecutable(app / "Contents/MacOS/Tarvenix");
  EXPECT_TRUE(bundle.isBundle());
  EXPECT_FALSE(bundle.infoError().has_value());
  EXPECT_EQ(bundle.bundlePath(), app.string());
  // The folder does not exist here: the path is derived from the bundle's place and not checked on
  // disk.
  EXPECT_EQ(bundle.privateFrameworksPath(), (app / "Contents/Frameworks").string());
  EXPECT_EQ(bundle.builtInPlugInsPath(), (app / "Contents/PlugIns").string());
  EXPECT_EQ(bundle.resourcePath(), app / "Contents/Resources");
  EXPECT_EQ(bundle.bundleIdentifier(), "com.tarvenix.mac");
  EXPECT_EQ(bundle.infoString("NSPrincipalClass"), "NSApplication");
  EXPECT_EQ(bundle.infoString("NSMainNibFile"), "MainMenu");
  EXPECT_EQ(bundle.infoString("HelperCFBundleVersion"), "100");
  EXPECT_EQ(bundle.infoString("EmptyText"), "");  // empty stays distinct from absent
  // With no translation available, the given fallback text comes back.
  EXPECT_EQ(bundle.localizedString("Quit", "Quit Tarvenix"), "Quit Tarvenix");
}

TEST_F(MainBundleTest, OnlyTextValuesAreInfoStrings) {
  writeInfo(kInfo);
  auto bundle = MainBundle::forExecutable(app / "Contents/MacOS/Tarvenix");
  // The number is not turned into the text "7". The lower-case key shows that lookup is
  // case-sensitive.
  for (const char* key : {"ANumber", "AFlag", "AList", "Missing", "cfbundleidentifier"}) {
    EXPECT_FALSE(bundle.infoString(key).has_value()) << key;
  }
}

TEST_F(MainBundleTest, ABundleMovedElsewhereFindsItsNewPlace) {
  writeInfo(kInfo);
  // Both the parent folder and the bundle name change, so a path or name remembered from elsewhere
  // would show up in the results.
  auto moved = dir / "Elsewhere" / "Renamed.app";
  std::filesystem::create_directories(moved.parent_path());
  std::filesystem::rename(app, moved);
  auto bundle = MainBundle::forExecutable(moved / "Contents/MacOS/Tarvenix");
  EXPECT_EQ(bundle.bundlePath(), moved.string());
  EXPECT_EQ(bundle.privateFrameworksPath(), (moved / "Contents/Frameworks").string());
  EXPECT_EQ(bundle.bundleIdentifier(), "com.tarvenix.mac");
}

TEST_F(MainBundleTest, ABundleWithoutInfoPlistHasNoInformation) {
  auto bundle = MainBundle::forExecutable(app / "Contents/MacOS/Tarvenix");
  EXPECT_TRUE(bundle.isBundle());
  // A missing file is no error, so a caller must expect an absent identifier even when no error is
  // reported.
  EXPECT_FALSE(bundle.infoError().has_value());
  EXPECT_FALSE(bundle.bundleIdentifier().has_value());
}

TEST_F(MainBundleTest, AnUnreadableInfoPlistIsReportedAndGivesNoInformation) {
  // An empty file is an error, unlike a missing one. The binary case has the right opening bytes
  // but no valid content, and the last case is a valid list whose top level is an array.
  const std::pair<std::string, const char*> cases[] = {
      {"", "not a property list"},
      {"<plist><dict><key>a</key>", "not a property list"},
      {"bplist00garbage", "not a property list"},
      {R"(<?xml version="1.0"?><plist version="1.0"><array><string>x</string></array></plist>)",
       "not a dictionary"},
  };
  for (const auto& [text, expected] : cases) {
    writeInfo(text);
    auto bundle = MainBundle::forExecutable(app / "Contents/MacOS/Tarvenix");
    ASSERT_TRUE(bundle.infoError().has_value()) << text;
    EXPECT_THAT(*bundle.infoError(), HasSubstr(expected)) << text;
    EXPECT_THAT(*bundle.infoError(), HasSubstr("Info.plist"));
    EXPECT_FALSE(bundle.bundleIdentifier().has_value());
  }
  // The file has to go first, because a folder cannot be created under a name that is already
  // taken. A folder in its place is reported as unreadable, not treated as missing.
  std::filesystem::remove(app / "Contents/Info.plist");
  std::filesystem::create_directory(app / "Contents/Info.plist");
  auto folder = MainBundle::forExecutable(app / "Contents/MacOS/Tarvenix");
  EXPECT_TRUE(folder.infoError().has_value());
}

TEST_F(MainBundleTest, AnExecutableOutsideABundleIsABundleOfItsFolder) {
  // Both folder names are required: either one alone does not make a bundle.
  const std::filesystem::path cases[] = {
      dir / "bin" / "tool",
      dir / "MacOS" / "tool",     // no Contents above
      dir / "Contents" / "tool",  // not in MacOS
  };
  for (const auto& executable : cases) {
    auto bundle = MainBundle::forExecutable(executable);
    EXPECT_FALSE(bundle.isBundle()) << executable;
    // The path falls back to the executable's folder, so it is still filled in when there is no
    // bundle.
    EXPECT_EQ(bundle.bundlePath(), executable.parent_path().string());
    EXPECT_FALSE(bundle.privateFrameworksPath().has_value());
    EXPECT_FALSE(bundle.builtInPlugInsPath().has_value());
    EXPECT_FALSE(bundle.resourcePath().has_value());
    EXPECT_FALSE(bundle.bundleIdentifier().has_value());
  }
}

TEST(MainBundle, ThisProcessIsFoundFromItsOwnPath) {
  auto bundle = MainBundle::ofThisProcess();
  // Depends on the name of the test program, so renaming that build target means changing this
  // text too.
  EXPECT_EQ(bundle.executablePath().filename(), "bundle_tests");
  EXPECT_FALSE(bundle.isBundle());
}

}  // namespace
}  // namespace tvx::sim
