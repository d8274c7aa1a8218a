/*
 * Checks the window's own behaviour without an application: how its frame follows from the content
 * rectangle and style, how a content controller resizes it, and how visibility, key status, title
 * and waking behave. Each test builds its own window, so none depends on another.
 */
#include "platform/ns_window.h"

#include <gtest/gtest.h>

#include "appkit/application.h"
#include "appkit/window_state.h"

namespace tvx::sim {
namespace {

// Reports a fixed size that differs from the test window in both directions, so the resize is
// visible.
class SizedController : public NSViewController {
 public:
  double viewWidth() const override { return 640; }
  double viewHeight() const override { return 360; }
};

TEST(NSWindow, FrameIsTheContentRectPlusATitleBarForTitledWindows) {
  NSWindow titled({10, 20, 300, 200}, NSWindowStyleMaskTitled | NSWindowStyleMaskClosable,
                  NSBackingStoreType::buffered, false);
  EXPECT_EQ(titled.frame(), (NSRect{10, 20, 300, 200 + NSWindowState::kTitleBarHeight}));
  NSWindow borderless({10, 20, 300, 200}, NSWindowStyleMaskBorderless, NSBackingStoreType::buffered,
                      true);
  EXPECT_EQ(borderless.frame(), (NSRect{10, 20, 300, 200}));
  EXPECT_FALSE(titled.isVisible());
  EXPECT_FALSE(titled.isKeyWindow());
}

TEST(NSWindow, ContentViewControllerResizesTheWindowKeepingItsTopLeftCorner) {
  NSWindow window({100, 100, 300, 200}, NSWindowStyleMaskTitled, NSBackingStoreType::buffered,
                  false);
  NSRect before = window.frame();
  auto controller = std::make_shared<SizedController>();
  window.setContentViewController(controller);
  NSRect after = window.frame();
  EXPECT_EQ(window.contentViewController(), controller);
  EXPECT_EQ(after.x, before.x);
  // The origin is at the bottom left, so the top edge is y plus height. Leaving out the title bar,
  // it stays at 100 + 200 = 300. With the new height of 360, y has to drop to -60.
  EXPECT_EQ(after.y + after.height, before.y + before.height);
  EXPECT_EQ(after.width, 640);
  EXPECT_EQ(after.height, 360 + NSWindowState::kTitleBarHeight);
  // Putting the old frame back is what a window that wants to keep its size does.
  window.setFrame(before, true);
  EXPECT_EQ(window.frame(), before);
}

TEST(NSWindow, VisibilityAndKeyWithoutAnApplication) {
  NSWindow window({0, 0, 100, 100}, NSWindowStyleMaskTitled, NSBackingStoreType::buffered, false);
  window.makeKeyAndOrderFront(nullptr);
  EXPECT_TRUE(window.isVisible());
  // Key status does not need an application to grant it.
  EXPECT_TRUE(window.isKeyWindow());
  window.setIsVisible(false);
  EXPECT_FALSE(window.isVisible());
  EXPECT_FALSE(window.isKeyWindow());  // a hidden window is never key
}

TEST(NSWindow, TitleAndAwakeFromNib) {
  NSWindow window({0, 0, 100, 100}, NSWindowStyleMaskTitled, NSBackingStoreType::buffered, false);
  window.setTitle("Tarvenix");
  EXPECT_EQ(window.title(), "Tarvenix");
  // Building a window does not wake it; the count rises only with the explicit call.
  EXPECT_EQ(window.platformState().awakeFromNibCount, 0);
  window.awakeFromNib();
  EXPECT_EQ(window.platformState().awakeFromNibCount, 1);
}

}  // namespace
}  // namespace tvx::sim
