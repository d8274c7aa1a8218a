#include "channel/argument_map.h"

namespace tvx {

ArgumentMap ArgumentMap::read(const std::optional<Value>& arguments, Nulls nulls) {
  ArgumentMap result;
  if (!arguments) return result;
  const auto* map = arguments->getIf<ValueMap>();
  if (map == nullptr) return result;
  std::map<std::string, std::string> texts;
  for (const auto& [key, value] : map->entries()) {
    const auto* keyText = key.getIf<std::string>();
    if (keyText == nullptr) return result;
    if (value.isNull() && nulls == Nulls::absentKeys) continue;
    const auto* valueText = value.getIf<std::string>();
    if (valueText == nullptr) return result;
    texts.emplace(*keyText, *valueText);
  }
  result.isMap_ = true;
  result.texts_ = std::move(texts);
  return result;
}

std::optional<std::string> ArgumentMap::lookup(const std::string& key) const {
  auto it = texts_.find(key);
  if (it == texts_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tvx
