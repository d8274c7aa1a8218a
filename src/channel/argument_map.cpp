#include "channel/argument_map.h"

namespace tvx {

ArgumentMap ArgumentMap::read(const std::optional<Value>& arguments, Nulls nulls) {
  ArgumentMap result;
  if (!arguments) return result;
  const auto* map = arguments->getIf<ValueMap>();
  if (map == nullptr) return result;
  for (const auto& [key, value] : map->entries()) {
    if (!key.is<std::string>()) return result;
    if (value.isNull() && nulls == Nulls::absentKeys) continue;
    if (!value.is<std::string>()) return result;
  }
  result.map_ = map;
  return result;
}

std::optional<std::string> ArgumentMap::lookup(const std::string& key) const {
  if (map_ == nullptr) return std::nullopt;
  const Value* value = map_->find(key);
  const auto* text = value != nullptr ? value->getIf<std::string>() : nullptr;
  if (text == nullptr) return std::nullopt;  // missing, or null
  return *text;
}

}  // namespace tvx
