#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "channel/value.h"
#include "helper/helper_operations.h"
#include "platform/once_callback.h"

// The daemon's half of the helper's table (helper/helper_operations.h): the check of a request's
// arguments against its row, the call of the row's handler with them typed, and the row's reply
// typed. Serving thread, unless said otherwise.
namespace tvx::daemon {

namespace ops = helper_operations;

// The values of one reply, in order; the server frames them with the request's id. Runs at most
// once, on any thread.
using Reply = OnceCallback<void(ValueList values)>;

namespace stub_detail {

inline Value valueOf(std::string text) {
  return Value(std::move(text));
}
inline Value valueOf(std::optional<std::string> text) {
  return text ? Value(std::move(*text)) : Value();
}
inline Value valueOf(bool flag) {
  return Value(flag);
}
inline Value valueOf(std::int32_t number) {
  return Value(number);
}

template <typename Types>
struct Arguments;
template <typename... Types>
struct Arguments<ops::Values<Types...>> {
  template <typename F>
  static bool call(const ValueList& arguments, F&& f) {
    if (arguments.size() != sizeof...(Types)) return false;
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      if (!(arguments[I].is<ops::Held<Types>>() && ...)) return false;
      f(*arguments[I].getIf<ops::Held<Types>>()...);
      return true;
    }
    (std::index_sequence_for<Types...>{});
  }
};

}  // namespace stub_detail

// Whether `Row` is one of `Rows`.
template <typename Row, typename... Rows>
concept OneOf = (std::is_same_v<Row, Rows> || ...);

// Calls `f` with the request's `arguments` typed as `Row` takes them (each a const reference to
// a std::string, bool or std::int32_t) when they are exactly those: their number, and each one's
// type. Otherwise returns false without calling `f`.
template <typename Row, typename F>
bool withArguments(const ValueList& arguments, F&& f) {
  return stub_detail::Arguments<typename Row::Arguments>::call(arguments, std::forward<F>(f));
}

// The answer to one request of `Row`: sends the row's reply values, in order, when the request
// asked for a reply (a nonzero id). Refers to the request's reply, which lives while the request
// is handled; later() takes it over and outlives it. Either answers once: a second answer is a
// programming error that ends the process.
template <typename Row, typename Types = typename Row::Reply>
class Answer;

// A row without reply: nothing is ever sent.
template <typename Row>
class Answer<Row, ops::NoReply> {
 public:
  explicit Answer(Reply*) {}
};

template <typename Row, typename... Types>
class Answer<Row, ops::Values<Types...>> {
 public:
  // `reply` is null when the request asked for none.
  explicit Answer(Reply* reply) : reply_(reply) {}

  bool wanted() const { return reply_ != nullptr; }

  void operator()(Types... values) const {
    if (reply_ != nullptr) std::move(*reply_).run(encode(std::move(values)...));
  }

  // The answer as a callable of its own, to run once, on any thread, after the request's
  // handling has returned; this answer is then used up. Only when wanted().
  OnceCallback<void(Types...)> later() const {
    return [reply = std::move(*reply_)](Types... values) mutable {
      std::move(reply).run(encode(std::move(values)...));
    };
  }

 private:
  static ValueList encode(Types... values) {
    ValueList list;
    list.reserve(sizeof...(Types));
    (list.push_back(stub_detail::valueOf(std::move(values))), ...);
    return list;
  }

  Reply* reply_;
};

}  // namespace tvx::daemon
