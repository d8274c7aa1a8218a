/*
 * Turns a Value into text by trying its types one after another and recursing into lists and maps.
 * A list of a 32-bit 1 and a 64-bit 2 prints as [1, 2L], so two values that differ only in integer
 * width look different in a failure.
 */
#pragma once

#include <ostream>
#include <string>

#include "channel/value.h"

namespace tvx {

// Lets GoogleTest show values readably in failure messages.
inline void PrintTo(const Value& value, std::ostream* out) {
  if (value.isNull()) {
    *out << "null";
  } else if (const auto* b = value.getIf<bool>()) {
    *out << (*b ? "true" : "false");
  } else if (const auto* i = value.getIf<std::int32_t>()) {
    *out << *i;
  } else if (const auto* l = value.getIf<std::int64_t>()) {
    *out << *l << "L";
  } else if (const auto* d = value.getIf<double>()) {
    *out << *d;
  } else if (const auto* s = value.getIf<std::string>()) {
    *out << '"' << *s << '"';
  } else if (const auto* list = value.getIf<ValueList>()) {
    *out << '[';
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (i != 0) *out << ", ";
      PrintTo((*list)[i], out);
    }
    *out << ']';
  } else if (const auto* map = value.getIf<ValueMap>()) {
    *out << '{';
    bool first = true;
    for (const auto& [k, v] : map->entries()) {
      if (!first) *out << ", ";
      first = false;
      // Keys go through the same printer as values, so a string key "1" keeps its quotes and
      // differs from an integer key 1.
      PrintTo(k, out);
      *out << ": ";
      PrintTo(v, out);
    }
    *out << '}';
  } else {
    *out << "(typed list)";
  }
}

}  // namespace tvx
