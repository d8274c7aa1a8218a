/*
 * Holds either a value or an error in one variant, so callers test ok() before they take either
 * out.
 */
#pragma once

#include <cassert>
#include <utility>
#include <variant>

namespace tvx {

// A value or an error; decoders return it instead of throwing.
template <typename T, typename E>
class Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  const T& value() const& {
    // With NDEBUG the assert is gone, and std::get throws std::bad_variant_access on the wrong
    // state.
    assert(ok());
    return std::get<0>(state_);
  }
  T& value() & {
    assert(ok());
    return std::get<0>(state_);
  }
  // Lets the caller move the value out; ok() stays true afterwards.
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(state_));
  }
  const E& error() const {
    assert(!ok());
    return std::get<1>(state_);
  }

 private:
  std::variant<T, E> state_;
};

}  // namespace tvx
