#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

namespace tvx {

// `InlineBytes`: the largest callable kept without an allocation of its own.
template <typename Signature, std::size_t InlineBytes = 3 * sizeof(void*)>
class OnceCallback;

// A callback that runs at most once: the completion of one asynchronous operation. Move-only;
// run() works only on an rvalue (std::move(callback).run(...)) and leaves the callback empty,
// so a callback handed on cannot also be run here, and a second run is a visible second
// std::move. Made implicitly from any callable, like std::function; a null function pointer or
// an empty std::function makes an empty callback.
//
// Small callables (up to `InlineBytes`, three pointers unless a type asks for more; nothrow-
// movable) are kept inline; larger ones in one heap allocation of their own size. A callback that
// wraps another callback needs more room than the one it wraps (see the transport's reply
// handlers). Not thread-safe: one thread at a time may touch a callback
// (moving it to another thread hands it over). Where two threads may both want to finish an
// operation, they decide who runs it first (see PendingCall).
template <typename R, typename... Args, std::size_t InlineBytes>
class OnceCallback<R(Args...), InlineBytes> {
  static_assert(InlineBytes >= sizeof(void*) && InlineBytes % sizeof(void*) == 0,
                "the inline room is whole pointers");

 public:
  OnceCallback() noexcept = default;
  OnceCallback(std::nullptr_t) noexcept {}  // NOLINT: implicit, like std::function

  template <typename F, typename D = std::decay_t<F>,
            typename = std::enable_if_t<!std::is_same_v<D, OnceCallback> &&
                                        std::is_invocable_r_v<R, D&&, Args...>>>
  OnceCallback(F&& f) {  // NOLINT: implicit, like std::function
    // A function given as such (not as a pointer to one) is never null.
    using Given = std::remove_cvref_t<F>;
    if constexpr (std::is_pointer_v<Given> || std::is_member_pointer_v<Given>) {
      if (f == nullptr) return;
    } else if constexpr (std::is_same_v<D, std::function<R(Args...)>>) {
      if (!f) return;
    }
    if constexpr (kInline<D>) {
      ::new (static_cast<void*>(&storage_)) D(std::forward<F>(f));
    } else {
      storage_.heap = new D(std::forward<F>(f));
    }
    ops_ = &kOps<D>;
  }

  OnceCallback(OnceCallback&& other) noexcept { take(other); }
  OnceCallback& operator=(OnceCallback&& other) noexcept {
    if (this != &other) {
      reset();
      take(other);
    }
    return *this;
  }
  OnceCallback& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }
  OnceCallback(const OnceCallback&) = delete;
  OnceCallback& operator=(const OnceCallback&) = delete;
  ~OnceCallback() { reset(); }

  // Whether there is a callback to run.
  explicit operator bool() const noexcept { return ops_ != nullptr; }

  // Runs the callback and leaves this one empty; the callable is destroyed before run()
  // returns, also when it throws. The callable may destroy whatever holds this callback. Must
  // not be empty: running an empty callback is a programming error and ends the process.
  R run(Args... args) && {
    if (ops_ == nullptr) emptyRun();
    OnceCallback running(std::move(*this));
    return running.ops_->invoke(running.storage_, std::forward<Args>(args)...);
  }

 private:
  union Storage {
    void* heap;
    alignas(void*) unsigned char local[InlineBytes];
  };

  template <typename D>
  static constexpr bool kInline =
      sizeof(D) <= sizeof(Storage) &&
      alignof(Storage) % alignof(D) == 0 && std::is_nothrow_move_constructible_v<D>;

  struct Ops {
    R (*invoke)(Storage& storage, Args&&... args);
    // Moves the callable from `from` to `to`, leaving `from` without one.
    void (*relocate)(Storage& from, Storage& to) noexcept;
    void (*destroy)(Storage& storage) noexcept;
  };

  template <typename D>
  static D& object(Storage& storage) noexcept {
    if constexpr (kInline<D>) {
      return *std::launder(reinterpret_cast<D*>(&storage.local));
    } else {
      return *static_cast<D*>(storage.heap);
    }
  }

  template <typename D>
  static constexpr Ops kOps = {
      [](Storage& storage, Args&&... args) -> R {
        return std::invoke(std::move(object<D>(storage)), std::forward<Args>(args)...);
      },
      [](Storage& from, Storage& to) noexcept {
        if constexpr (kInline<D>) {
          D& source = object<D>(from);
          ::new (static_cast<void*>(&to.local)) D(std::move(source));
          source.~D();
        } else {
          to.heap = from.heap;
        }
      },
      [](Storage& storage) noexcept {
        if constexpr (kInline<D>) {
          object<D>(storage).~D();
        } else {
          delete static_cast<D*>(storage.heap);
        }
      },
  };

  [[noreturn]] static void emptyRun() {
    std::fputs("OnceCallback: run() on an empty callback\n", stderr);
    std::abort();
  }

  void take(OnceCallback& other) noexcept {
    if (other.ops_ == nullptr) return;
    other.ops_->relocate(other.storage_, storage_);
    ops_ = other.ops_;
    other.ops_ = nullptr;
  }

  void reset() noexcept {
    if (ops_ == nullptr) return;
    const Ops* ops = ops_;
    ops_ = nullptr;
    ops->destroy(storage_);
  }

  const Ops* ops_ = nullptr;
  Storage storage_;
};

}  // namespace tvx
