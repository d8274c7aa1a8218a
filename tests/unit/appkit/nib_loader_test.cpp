/*
 * Checks how a JSON interface description becomes a delegate and windows, and how these are then
 * attached to an application. Parsing looks up class names in the registry and makes the objects;
 * connecting is a separate, later step that hands them over, wakes the windows and shows those
 * marked visible. The fixture registers a window class that logs its calls, for checking order,
 * and the plain one, for checking settings.
 */
#include "appkit/nib_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fakes/recording_window.h"

namespace tvx::sim {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Has no behaviour of its own. Its distinct type lets a cast prove that the registered factory
// made the delegate.
class NamedDelegate : public NSApplicationDelegate {};

class NibLoaderTest : public ::testing::Test {
 protected:
  // The factories capture the fixture and use its log and counter only when a window is made. That
  // is why they can be registered in a registry declared before those members, and why the
  // registry must not be used after the fixture is gone.
  NibLoaderTest() {
    registry.delegates.registerClass("AppDelegate",
                                     [] { return std::make_shared<NamedDelegate>(); });
    registry.windows.registerClass(
        "LoggedWindow", [this](NSRect rect, NSWindowStyleMask style, NSBackingStoreType, bool) {
          std::string name = "w";
          // Windows are named in the order they are made, w1, w2 and so on, which lets the log be
          // matched to their place in the JSON list.
          name += std::to_string(++made);
          auto window = std::make_shared<testing::RecordingWindow>(name, log);
          // The recording window is not given the rectangle when it is built, so the frame is set
          // afterwards.
          window->setFrame(rect, false);
          styles.push_back(style);
          return window;
        });
    registry.windows.registerClass("NSWindow", [](NSRect rect, NSWindowStyleMask style,
                                                  NSBackingStoreType backing, bool defer) {
      return std::make_shared<NSWindow>(rect, style, backing, defer);
    });
  }

  ClassRegistry registry;
  std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
  std::vector<NSWindowStyleMask> styles;
  int made = 0;
};

TEST_F(NibLoaderTest, MakesTheDelegateAndTheWindowsWithTheirSettings) {
  // The first window leaves out its style and the second its title and visibility, so both the
  // given values and the defaults are covered. The unknown "menu" key must not make parsing fail.
  auto nib = NibLoader::parse(R"({
      "delegate": {"class": "AppDelegate"},
      "windows": [
        {"class": "NSWindow", "title": "Tarvenix", "visible": true,
         "frame": {"x": 240, "y": 180, "width": 800, "height": 600}},
        {"class": "NSWindow", "frame": {"x": 0, "y": 0, "width": 10, "height": 20},
         "styleMask": ["closable"]}
      ],
      "menu": "ignored"})",
                              registry);
  ASSERT_TRUE(nib.ok()) << nib.error();
  EXPECT_NE(std::dynamic_pointer_cast<NamedDelegate>(nib.value().delegate), nullptr);
  ASSERT_EQ(nib.value().windows.size(), 2u);
  const auto& main = nib.value().windows[0];
  EXPECT_EQ(main.window->title(), "Tarvenix");
  EXPECT_TRUE(main.visibleAtLaunch);
  // Only the width is compared, because the frame height of a titled window also includes the
  // title bar.
  EXPECT_EQ(main.window->frame().width, 800);
  // Without a "styleMask" a window gets these four styles.
  EXPECT_EQ(main.window->styleMask(), NSWindowStyleMaskTitled | NSWindowStyleMaskClosable |
                                          NSWindowStyleMaskMiniaturizable |
                                          NSWindowStyleMaskResizable);
  const auto& second = nib.value().windows[1];
  EXPECT_EQ(second.window->title(), "");
  EXPECT_FALSE(second.visibleAtLaunch);
  // A given list replaces the default styles instead of adding to them.
  EXPECT_EQ(second.window->styleMask(), NSWindowStyleMaskClosable);
  // This window has no title bar, so its frame equals the rectangle in the JSON.
  EXPECT_EQ(second.window->frame(), (NSRect{0, 0, 10, 20}));
}

TEST_F(NibLoaderTest, ConnectSetsTheDelegateListsAndWakesEveryWindowThenShowsTheVisibleOnes) {
  auto nib = NibLoader::parse(R"({"delegate": {"class": "AppDelegate"}, "windows": [
      {"class": "LoggedWindow", "visible": true, "frame": {"x": 1, "y": 2, "width": 3, "height": 4}},
      {"class": "LoggedWindow", "frame": {"x": 1, "y": 2, "width": 3, "height": 4}},
      {"class": "LoggedWindow", "visible": true, "frame": {"x": 1, "y": 2, "width": 3, "height": 4}}]})",
                              registry);
  ASSERT_TRUE(nib.ok()) << nib.error();
  // Keeps a copy of the pointer, since the parsed result is moved away two lines below.
  auto delegate = nib.value().delegate;
  Application application([](int) {});
  NibLoader::connect(std::move(nib.value()), application);
  EXPECT_EQ(application.delegate(), delegate);
  ASSERT_EQ(application.windows().size(), 3u);
  // Waking and showing are two passes: w3 is awake before w1 is shown. A single loop would put "w1
  // makeKeyAndOrderFront" ahead of "w2 awakeFromNib". The second window is woken but never shown.
  EXPECT_THAT(*log, ElementsAre("w1 awakeFromNib", "w2 awakeFromNib", "w3 awakeFromNib",
                                "w1 makeKeyAndOrderFront", "w3 makeKeyAndOrderFront"));
  // The window shown last ends up as the key window, here w3 at index 2.
  EXPECT_EQ(application.keyWindow(), application.windows()[2].get());
  EXPECT_FALSE(application.windows()[1]->isVisible());
  EXPECT_EQ(application.windows()[0]->frame(), (NSRect{1, 2, 3, 4}));
}

TEST_F(NibLoaderTest, AnEmptyObjectIsAnEmptyInterface) {
  auto nib = NibLoader::parse("{}", registry);
  ASSERT_TRUE(nib.ok());
  // Both parts are optional: without them the delegate is null and the window list is empty, with
  // no error.
  EXPECT_EQ(nib.value().delegate, nullptr);
  EXPECT_TRUE(nib.value().windows.empty());
}

TEST_F(NibLoaderTest, RefusesMalformedFiles) {
  // Each case pairs a text with a fragment its error must contain. Windows are numbered from 1 in
  // messages. The last case has a good first window and an unknown class in the second, so it
  // reports "window 2": one bad window refuses the whole file.
  const std::pair<const char*, const char*> cases[] = {
      {"", "not valid JSON"},
      {"{", "not valid JSON"},
      {"[]", "not a JSON object"},
      {R"({"delegate": "AppDelegate"})", "\"delegate\" is not an object"},
      {R"({"delegate": {}})", "needs a text \"class\""},
      {R"({"delegate": {"class": "Nobody"}})", "no delegate class named \"Nobody\""},
      {R"({"windows": {}})", "\"windows\" is not a list"},
      {R"({"windows": [1]})", "window 1 is not an object"},
      {R"({"windows": [{"frame": {"x":0,"y":0,"width":1,"height":1}}]})", "needs a text"},
      {R"({"windows": [{"class": "NSWindow"}]})", "needs a \"frame\""},
      {R"({"windows": [{"class": "NSWindow", "frame": [0,0,1,1]}]})", "not an object"},
      {R"({"windows": [{"class": "NSWindow", "frame": {"x":0,"y":0,"width":1}}]})",
       "needs a number \"height\""},
      {R"({"windows": [{"class": "NSWindow", "frame": {"x":0,"y":0,"width":-1,"height":1}}]})",
       "negative size"},
      {R"({"windows": [{"class": "NSWindow", "frame": {"x":"0","y":0,"width":1,"height":1}}]})",
       "needs a number \"x\""},
      {R"({"windows": [{"class": "NSWindow", "frame": {"x":0,"y":0,"width":1,"height":1},
           "title": 5}]})",
       "\"title\" is not a text"},
      {R"({"windows": [{"class": "NSWindow", "frame": {"x":0,"y":0,"width":1,"height":1},
           "visible": "yes"}]})",
       "\"visible\" is not true or false"},
      {R"({"windows": [{"class": "NSWindow", "frame": {"x":0,"y":0,"width":1,"height":1},
           "styleMask": ["titled", "floating"]}]})",
       "unknown style \"floating\""},
      {R"({"windows": [{"class": "NSWindow", "frame": {"x":0,"y":0,"width":1,"height":1}},
                       {"class": "Panel", "frame": {"x":0,"y":0,"width":1,"height":1}}]})",
       "window 2: no window class named \"Panel\""},
  };
  for (const auto& [text, expected] : cases) {
    auto nib = NibLoader::parse(text, registry);
    ASSERT_FALSE(nib.ok()) << text;
    EXPECT_THAT(nib.error(), HasSubstr(expected)) << text;
  }
}

TEST_F(NibLoaderTest, LoadsFromAFileAndNamesTheFileInErrors) {
  char pattern[] = "/tmp/tvx-nib-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  std::filesystem::path dir = pattern;
  auto good = dir / "MainMenu.json";
  // The temporary stream closes at the end of the statement, so the text is on disk before it is
  // loaded.
  std::ofstream(good) << R"({"delegate": {"class": "AppDelegate"}})";
  auto loaded = NibLoader::loadFile(good, registry);
  EXPECT_TRUE(loaded.ok());

  auto missing = NibLoader::loadFile(dir / "Missing.json", registry);
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error(), HasSubstr("Missing.json"));

  auto big = dir / "Big.json";
  {
    // The inner block closes the stream, so the file has its full size when it is loaded.
    std::ofstream out(big);
    // One byte over the limit. Blank text would fail as JSON as well, so it is the message that
    // shows the size was the reason for refusal.
    out << std::string(NibLoader::kMaxFileSize + 1, ' ');
  }
  auto tooBig = NibLoader::loadFile(big, registry);
  ASSERT_FALSE(tooBig.ok());
  EXPECT_THAT(tooBig.error(), HasSubstr("larger than"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tvx::sim
