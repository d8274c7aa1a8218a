/*
 * Drives an Application with window-server events and direct calls, and checks what it does to its
 * windows, its delegate and the process exit. The exit callback, the logging delegate and the
 * recording windows write into one shared log, so one expectation can check the order of calls
 * across them. Nothing really exits: the callback writes "exit" and the status, then returns, so a
 * test can go on sending events to an application that is already terminating.
 */
#include "appkit/application.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "appkit/window_state.h"
#include "fakes/recording_window.h"

namespace tvx::sim {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Kind = WindowServerEvent::Kind;

// A delegate that writes each callback into the shared log and answers as told.
class LoggingDelegate : public NSApplicationDelegate {
 public:
  explicit LoggingDelegate(std::shared_ptr<std::vector<std::string>> sharedLog)
      : log(std::move(sharedLog)) {}

  bool applicationShouldTerminateAfterLastWindowClosed(NSApplication&) override {
    log->push_back("shouldTerminateAfterLastWindowClosed");
    return terminateAfterLastWindow;
  }
  void applicationWillTerminate(const NSNotification& notification) override {
    log->push_back("willTerminate " + notification.name);
  }
  bool applicationShouldHandleReopen(NSApplication&, bool hasVisibleWindows) override {
    log->push_back(std::string("shouldHandleReopen ") + (hasVisibleWindows ? "visible" : "none"));
    return true;
  }
  // The activity is logged even when it carries no link. The "<no link>" marker shows that the
  // delegate was called with an absent URL.
  bool application(NSApplication&, const NSUserActivity& activity,
                   NSUserActivityRestorationHandler) override {
    log->push_back("continue " + activity.activityType + " " +
                   (activity.webpageURL ? activity.webpageURL->absoluteString() : "<no link>"));
    return false;
  }

  std::shared_ptr<std::vector<std::string>> log;
  bool terminateAfterLastWindow = false;
};

class ApplicationTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so the log and the diagnostics exist before the
  // application that gets callbacks into them, and they are destroyed after it. Moving either one
  // below the application would let a callback reach a dead member. The delegate comes last and is
  // made in the body, since it needs the log.
  ApplicationTest()
      : application([this](int status) { log->push_back("exit " + std::to_string(status)); },
                    [this](const std::string& line) { diagnostics.push_back(line); }) {
    delegate = std::make_shared<LoggingDelegate>(log);
    application.setDelegate(delegate);
  }

  // The application and the caller share the window. Its calls land in the shared log under the
  // given name, for example "a setIsVisible false".
  std::shared_ptr<testing::RecordingWindow> addWindow(const std::string& name, bool visible) {
    auto window = std::make_shared<testing::RecordingWindow>(name, log, visible);
    application.addWindow(window);
    return window;
  }

  std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
  std::vector<std::string> diagnostics;
  Application application;
  std::shared_ptr<LoggingDelegate> delegate;
};

TEST_F(ApplicationTest, ListsWindowsInTheOrderAddedAndTracksTheKeyWindow) {
  auto first = addWindow("first", false);
  auto second = addWindow("second", true);
  EXPECT_THAT(application.windows(), ElementsAre(first, second));
  EXPECT_TRUE(application.hasVisibleWindows());
  // The ordered list leaves out hidden windows, so the first window is missing here although
  // windows() lists it.
  EXPECT_THAT(application.orderedWindows(), ElementsAre(second.get()));

  first->makeKeyAndOrderFront(nullptr);
  second->makeKeyAndOrderFront(nullptr);
  // Bringing the first window forward again moves it ahead of the second and takes the key status
  // back, without adding a second entry to the ordered list.
  first->makeKeyAndOrderFront(nullptr);
  EXPECT_EQ(application.keyWindow(), first.get());
  EXPECT_FALSE(second->isKeyWindow());
  EXPECT_THAT(application.orderedWindows(), ElementsAre(first.get(), second.get()));

  first->setIsVisible(false);
  // Hiding the key window leaves no key window. The second one is still visible but is not
  // promoted.
  EXPECT_EQ(application.keyWindow(), nullptr);
  EXPECT_THAT(application.orderedWindows(), ElementsAre(second.get()));
  application.addWindow(first);  // already listed
  EXPECT_EQ(application.windows().size(), 2u);
}

TEST_F(ApplicationTest, ActivationIsCounted) {
  EXPECT_FALSE(application.isActive());
  application.activateIgnoringOtherApps(true);
  // The application is already active here, yet the count goes from 1 to 2: calls are counted, not
  // changes of state.
  application.activateIgnoringOtherApps(true);
  EXPECT_TRUE(application.isActive());
  EXPECT_EQ(application.activationCount(), 2);
}

TEST_F(ApplicationTest, TerminateTellsTheDelegateThenExitsWithZeroOnce) {
  application.terminate(nullptr);
  application.terminate(nullptr);
  // Two direct calls and a quit event make three requests, but the log holds one notification and
  // one exit. Because the exit callback returns, the application itself has to remember that it is
  // terminating.
  application.handleEvent({Kind::quit, std::nullopt});
  EXPECT_THAT(*log, ElementsAre("willTerminate NSApplicationWillTerminateNotification", "exit 0"));
  EXPECT_TRUE(application.isTerminating());
}

TEST_F(ApplicationTest, QuitEventTerminates) {
  application.handleEvent({Kind::quit, std::nullopt});
  EXPECT_THAT(*log, ElementsAre("willTerminate NSApplicationWillTerminateNotification", "exit 0"));
}

TEST_F(ApplicationTest, ReopenTellsTheDelegateWhetherAWindowIsVisible) {
  auto window = addWindow("main", false);
  application.handleEvent({Kind::reopen, std::nullopt});
  EXPECT_THAT(*log, ElementsAre("shouldHandleReopen none"));
  window->setIsVisible(true);
  // Clears the entry left by the earlier reopen, and whatever showing the window wrote.
  log->clear();
  application.handleEvent({Kind::reopen, std::nullopt});
  EXPECT_THAT(*log, ElementsAre("shouldHandleReopen visible"));
}

TEST_F(ApplicationTest, ClosingTheLastWindowAsksTheDelegateAndStaysWhenItSaysNo) {
  addWindow("a", true);
  addWindow("b", false);
  addWindow("c", true);
  // Drops anything logged during setup, so the next expectation covers the close event alone.
  log->clear();
  application.handleEvent({Kind::closeWindows, std::nullopt});
  // Visible windows are hidden in the order they were added, and "b" is skipped because it is
  // already hidden. The delegate is asked once, after the last window has gone, not once per
  // window.
  EXPECT_THAT(*log, ElementsAre("a setIsVisible false", "c setIsVisible false",
                                "shouldTerminateAfterLastWindowClosed"));
  EXPECT_FALSE(application.hasVisibleWindows());
  EXPECT_FALSE(application.isTerminating());
  EXPECT_EQ(application.windows().size(), 3u);  // closed windows stay listed

  log->clear();
  application.handleEvent({Kind::closeWindows, std::nullopt});  // nothing left to close
  // The question follows from closing a window, not from having none visible. A close event that
  // hides nothing therefore does not ask the delegate again.
  EXPECT_THAT(*log, IsEmpty());
}

TEST_F(ApplicationTest, ClosingTheLastWindowTerminatesWhenTheDelegateSaysSo) {
  delegate->terminateAfterLastWindow = true;
  addWindow("a", true);
  log->clear();
  application.handleEvent({Kind::closeWindows, std::nullopt});
  EXPECT_THAT(*log, ElementsAre("a setIsVisible false", "shouldTerminateAfterLastWindowClosed",
                                "willTerminate NSApplicationWillTerminateNotification", "exit 0"));
}

TEST_F(ApplicationTest, OpenURLContinuesAWebBrowsingActivity) {
  struct Case {
    std::optional<std::string> url;
    std::string expected;
  };
  // Text that cannot be read as a link, empty text and an absent text end the same way: the
  // activity is still delivered, but without a URL. The custom scheme shows that links are not
  // limited to https.
  const Case cases[] = {
      {"https://tarvenix.com/connect?x=1", "https://tarvenix.com/connect?x=1"},
      {"tarvenix://open", "tarvenix://open"},
      {"not a url", "<no link>"},
      {"", "<no link>"},
      {std::nullopt, "<no link>"},
  };
  for (const auto& c : cases) {
    log->clear();
    application.handleEvent({Kind::openURL, c.url});
    EXPECT_THAT(*log, ElementsAre("continue NSUserActivityTypeBrowsingWeb " + c.expected))
        << c.url.value_or("null");
  }
  // This also holds when no diagnostic was written at all. It forbids quoting the rejected text,
  // not reporting that there was one.
  for (const auto& line : diagnostics) {
    EXPECT_EQ(line.find("not a url"), std::string::npos) << "the link text is never written out";
  }
}

TEST_F(ApplicationTest, EventsWithoutADelegateDoNothingHarmful) {
  application.setDelegate(nullptr);
  addWindow("a", true);
  application.handleEvent({Kind::reopen, std::nullopt});
  application.handleEvent({Kind::openURL, "https://tarvenix.com"});
  application.handleEvent({Kind::closeWindows, std::nullopt});
  // With no delegate to ask, closing the last window counts as a "no" and the application keeps
  // running.
  EXPECT_FALSE(application.isTerminating());
  application.handleEvent({Kind::quit, std::nullopt});
  // Only the last entry is compared, because hiding the window has already logged its own.
  EXPECT_EQ(log->back(), "exit 0");
}

TEST_F(ApplicationTest, EventsAfterTerminationBeganAreIgnored) {
  addWindow("a", true);
  application.terminate(nullptr);
  log->clear();
  application.handleEvent({Kind::reopen, std::nullopt});
  application.handleEvent({Kind::closeWindows, std::nullopt});
  // An empty log shows that neither the delegate nor the window was touched: the close event did
  // not even hide "a".
  EXPECT_THAT(*log, IsEmpty());
}

TEST_F(ApplicationTest, WindowsOutliveTheApplicationSafely) {
  // The window is made outside the inner block so that it outlives the application it is added to.
  auto window = std::make_shared<NSWindow>(NSRect{0, 0, 10, 10}, NSWindowStyleMaskTitled,
                                           NSBackingStoreType::buffered, false);
  {
    Application other([](int) {});
    other.addWindow(window);
    EXPECT_EQ(window->platformState().application, &other);
  }
  // The application clears the window's pointer back to it when it is destroyed. Otherwise the
  // next call would work through a dangling pointer.
  EXPECT_EQ(window->platformState().application, nullptr);
  window->makeKeyAndOrderFront(nullptr);
  EXPECT_TRUE(window->isKeyWindow());
}

}  // namespace
}  // namespace tvx::sim
