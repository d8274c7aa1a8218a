/*
 * Checks a registry that turns a class name into a new object by running the factory registered
 * under that name. Delegate factories take no arguments, while window factories receive the frame,
 * style, backing store and defer flag given to make. A name yields null until it is registered,
 * and the tests fill registries of their own rather than the shared one.
 */
#include "platform/class_registry.h"

#include <gtest/gtest.h>

namespace tvx {
namespace {

// Two distinct types let a dynamic cast tell which factory made an object.
class FirstDelegate : public NSApplicationDelegate {};
class SecondDelegate : public NSApplicationDelegate {};

TEST(ClassRegistry, MakesRegisteredClassesByNameAndNothingElse) {
  ClassRegistry registry;
  EXPECT_FALSE(registry.delegates.contains("AppDelegate"));
  EXPECT_EQ(registry.delegates.make("AppDelegate"), nullptr);

  registry.delegates.registerClass("AppDelegate", [] { return std::make_shared<FirstDelegate>(); });
  auto a = registry.delegates.make("AppDelegate");
  auto b = registry.delegates.make("AppDelegate");
  EXPECT_NE(std::dynamic_pointer_cast<FirstDelegate>(a), nullptr);
  EXPECT_NE(a, b);                                             // each lookup makes a new instance
  EXPECT_EQ(registry.delegates.make("appdelegate"), nullptr);  // names are exact

  // Registering a name again replaces its factory, so the next make yields the second class.
  registry.delegates.registerClass("AppDelegate",
                                   [] { return std::make_shared<SecondDelegate>(); });
  EXPECT_NE(std::dynamic_pointer_cast<SecondDelegate>(registry.delegates.make("AppDelegate")),
            nullptr);
}

TEST(ClassRegistry, WindowConstructorsReceiveTheInitializerArguments) {
  ClassRegistry registry;
  NSRect seen;
  NSWindowStyleMask seenStyle = 0;
  bool seenDefer = false;
  registry.windows.registerClass(
      "Probe", [&](NSRect rect, NSWindowStyleMask style, NSBackingStoreType, bool defer) {
        seen = rect;
        seenStyle = style;
        seenDefer = defer;
        // A null window is enough here, since only the arguments are examined.
        return std::shared_ptr<NSWindow>();
      });
  registry.windows.make("Probe", NSRect{1, 2, 3, 4}, NSWindowStyleMaskResizable,
                        NSBackingStoreType::buffered, true);
  EXPECT_EQ(seen, (NSRect{1, 2, 3, 4}));
  EXPECT_EQ(seenStyle, NSWindowStyleMaskResizable);
  EXPECT_TRUE(seenDefer);
  EXPECT_EQ(&ClassRegistry::shared(), &ClassRegistry::shared());
}

}  // namespace
}  // namespace tvx
