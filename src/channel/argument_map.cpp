/*
 * Checks the shape of a call's arguments once, in read, and keeps a pointer to their map only
 * after every entry has passed.
 */
#include "channel/argument_map.h"

namespace tvx {

ArgumentMap ArgumentMap::read(const std::optional<Value>& arguments, Nulls nulls) {
  ArgumentMap result;
  if (!arguments) return result;
  const auto* map = arguments->getIf<ValueMap>();
  if (map == nullptr) return result;
  for (const auto& [key, value] : map->entries()) {
    // The result has no map yet, so returning early also discards the entries that passed.
    if (!key.is<std::string>()) return result;
    if (value.isNull() && nulls == Nulls::absentKeys) continue;
    if (!value.is<std::string>()) return result;
  }
  // Under absentKeys the map may still hold nulls, which is why text() tests the type again.
  result.map_ = map;
  return result;
}

std::optional<std::string> ArgumentMap::lookup(std::string_view key) const {
  const std::string* found = text(key);
  if (found == nullptr) return std::nullopt;
  return *found;
}

const std::string* ArgumentMap::text(std::string_view key) const {
  if (map_ == nullptr) return nullptr;
  const Value* value = map_->find(key);
  return value != nullptr ? value->getIf<std::string>() : nullptr;  // missing, or null
}

}  // namespace tvx
