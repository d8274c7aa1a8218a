#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "channel/value.h"

namespace tvx {

// A call's arguments read as a map from text keys to texts. Arguments of any other shape give
// no map: absent arguments, a list, a single value, or a map with a non-text key or a value
// that is not a text. Null values count as absent keys when `nulls` is absentKeys and make the
// map unfit when it is unfit. One unfit entry discards the whole map.
//
// A view: it reads the arguments it was made from, which must outlive it (a handler reads its
// call's arguments while it handles the call).
class ArgumentMap {
 public:
  enum class Nulls { absentKeys, unfit };

  static ArgumentMap read(const std::optional<Value>& arguments, Nulls nulls);
  static ArgumentMap read(const std::optional<Value>&& arguments, Nulls nulls) = delete;

  // The key's text, or absent when there is no map, the key is missing or its value is null.
  std::optional<std::string> lookup(std::string_view key) const;
  // The same, read in place: null where lookup() gives absent.
  const std::string* text(std::string_view key) const;

  bool isMap() const { return map_ != nullptr; }

 private:
  const ValueMap* map_ = nullptr;
};

}  // namespace tvx
