/*
 * Checks a move-only callback that runs at most once, first through compile-time assertions on its
 * type and then by running it. Callables carry a counter of live instances, which shows when the
 * callback destroys them: on a run, on being overwritten or cleared, or at the end of its scope.
 * The remaining tests cover empty callbacks, move-only values and a callable that destroys the
 * object holding its callback.
 */
#include "platform/once_callback.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

namespace tvx {
namespace {

// Running needs an rvalue: "at most once" is a matter of the types, not of a flag.
static_assert(!std::is_copy_constructible_v<OnceCallback<void()>>);
static_assert(!std::is_copy_assignable_v<OnceCallback<void()>>);
static_assert(std::is_nothrow_move_constructible_v<OnceCallback<void()>>);
// A named parameter is an lvalue whatever its declared type, so this asks whether run can be
// called without std::move.
template <typename C>
concept RunnableAsLvalue = requires(C& c) {
  c.run();
};
template <typename C>
concept RunnableAsRvalue = requires(C&& c) {
  std::move(c).run();
};
static_assert(!RunnableAsLvalue<OnceCallback<void()>>);
static_assert(RunnableAsRvalue<OnceCallback<void()>>);
static_assert(!RunnableAsLvalue<const OnceCallback<void()>>);

// Counts how many of its kind are alive, so that a test sees each callable destroyed once.
struct Tracked {
  explicit Tracked(int* alive) : alive(alive) { ++*alive; }
  Tracked(const Tracked& other) : alive(other.alive) { ++*alive; }
  // A move counts up as well, because the moved-from object still runs its destructor and counts
  // down; without this the total would drop below the number alive.
  Tracked(Tracked&& other) noexcept : alive(other.alive) { ++*alive; }
  ~Tracked() { --*alive; }
  int* alive;
};

// One callable that fits inline and one that does not, each run once and destroyed once.
TEST(OnceCallback, RunsOnceLeavesItselfEmptyAndDestroysTheCallable) {
  struct Case {
    const char* name;
    // Takes the counters as pointers so that each case starts from fresh ones, and returns the
    // callback by value.
    std::function<OnceCallback<int(int)>(int* alive, int* runs)> make;
  };
  const Case cases[] = {
      {"inline",
       [](int* alive, int* runs) {
         return OnceCallback<int(int)>([t = Tracked(alive), runs](int x) {
           ++*runs;
           return x + 1;
         });
       }},
      {"on the heap",
       [](int* alive, int* runs) {
         // These 64 bytes are captured by value to enlarge the callable; their size also enters
         // the result, 1 + 64 = 65, against 2 for the inline case.
         std::array<char, 64> padding{};
         return OnceCallback<int(int)>([t = Tracked(alive), runs, padding](int x) {
           ++*runs;
           return x + static_cast<int>(padding.size());
         });
       }},
  };
  for (const auto& c : cases) {
    int alive = 0;
    int runs = 0;
    {
      OnceCallback<int(int)> callback = c.make(&alive, &runs);
      ASSERT_TRUE(callback) << c.name;
      EXPECT_EQ(alive, 1) << c.name;
      OnceCallback<int(int)> moved = std::move(callback);
      EXPECT_FALSE(callback) << c.name;  // NOLINT(bugprone-use-after-move): the point here
      EXPECT_EQ(alive, 1) << c.name << ": a move hands the one callable over";
      int result = std::move(moved).run(1);
      EXPECT_GT(result, 1) << c.name;
      EXPECT_EQ(runs, 1) << c.name;
      EXPECT_FALSE(moved) << c.name;  // NOLINT(bugprone-use-after-move)
      EXPECT_EQ(alive, 0) << c.name << ": destroyed by the run";
    }
    // Leaving the scope must not destroy the callable again: a second destruction would bring the
    // count to -1.
    EXPECT_EQ(alive, 0) << c.name;
  }
}

TEST(OnceCallback, AnUnrunCallbackDestroysItsCallable) {
  int alive = 0;
  {
    OnceCallback<void()> callback([t = Tracked(&alive)] {});
    OnceCallback<void()> other([t = Tracked(&alive), big = std::array<char, 64>{}] { (void)big; });
    EXPECT_EQ(alive, 2);
    // The target already holds the large callable, so the count falls from 2 to 1 only if that one
    // is destroyed before or during the takeover.
    other = std::move(callback);
    EXPECT_EQ(alive, 1) << "assignment destroys the callable it replaces";
    other = nullptr;
    EXPECT_EQ(alive, 0);
  }
  EXPECT_EQ(alive, 0);
}

TEST(OnceCallback, EmptyFromNothingANullPointerOrAnEmptyFunction) {
  // A null function pointer and an empty std::function are objects that could be stored but not
  // called, so the callback has to test them on construction and become empty itself.
  void (*none)() = nullptr;
  std::function<void()> empty;
  EXPECT_FALSE(OnceCallback<void()>());
  EXPECT_FALSE(OnceCallback<void()>(nullptr));
  EXPECT_FALSE(OnceCallback<void()>(none));
  EXPECT_FALSE(OnceCallback<void()>(empty));
  EXPECT_TRUE(OnceCallback<void()>(std::function<void()>([] {})));
}

TEST(OnceCallback, MoveOnlyArgumentsAndCallablesPassThrough) {
  // The captured unique_ptr makes the lambda non-copyable, so storing it must work by moves alone;
  // the argument likewise has to be forwarded without a copy.
  auto owned = std::make_unique<std::string>("kept");
  OnceCallback<std::string(std::unique_ptr<int>)> callback(
      [owned = std::move(owned)](std::unique_ptr<int> n) mutable {
        return *owned + std::to_string(*n);
      });
  EXPECT_EQ(std::move(callback).run(std::make_unique<int>(7)), "kept7");
}

// The callable may release the last reference to whatever held the callback.
TEST(OnceCallback, TheCallableMayDestroyItsHolder) {
  struct Holder {
    OnceCallback<void()> callback;
  };
  auto holder = std::make_shared<Holder>();
  bool ran = false;
  // Resetting the holder destroys the callback while its callable is still running. The write to
  // ran afterwards goes through a capture, so the callable must outlive the callback that held it.
  holder->callback = [&ran, &holder] {
    holder.reset();
    ran = true;
  };
  std::move(holder->callback).run();
  EXPECT_TRUE(ran);
  EXPECT_EQ(holder, nullptr);
}

TEST(OnceCallbackDeathTest, RunningAnEmptyCallbackEndsTheProcess) {
  OnceCallback<void()> callback;
  // The statement runs in a child process, which must die with a message on stderr matching this
  // text.
  EXPECT_DEATH(std::move(callback).run(), "empty callback");
}

}  // namespace
}  // namespace tvx
