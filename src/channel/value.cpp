/*
 * Orders, compares and stores the variant values. compareValues ranks by type first and content
 * second, recursing through lists and maps, and ValueMap relies on it to recognise an equal key. A
 * map is a vector searched from the front, so lookups take linear time and insertion order
 * survives. Equality goes through the variant's own comparison instead, which treats doubles
 * differently.
 */
#include "channel/value.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace tvx {

namespace {

template <typename T>
int compareScalar(const T& a, const T& b) {
  // Bit patterns give NaN a fixed place, which < cannot, and keep 0.0 and -0.0 apart. The order is
  // not numeric for negatives: the sign bit puts -1.0 above 1.0.
  if constexpr (std::is_same_v<T, double>) {
    return compareScalar(std::bit_cast<std::uint64_t>(a), std::bit_cast<std::uint64_t>(b));
  } else if constexpr (std::is_same_v<T, float>) {
    return compareScalar(std::bit_cast<std::uint32_t>(a), std::bit_cast<std::uint32_t>(b));
  } else {
    return a < b ? -1 : (b < a ? 1 : 0);
  }
}

template <typename T, typename Compare>
int compareSequences(const std::vector<T>& a, const std::vector<T>& b, Compare compare) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (int c = compare(a[i], b[i]); c != 0) return c;
  }
  // Reached when one sequence is a prefix of the other; the shorter sorts first, so {1, 2} comes
  // before {1, 2, 0}.
  return compareScalar(a.size(), b.size());
}

}  // namespace

Value Value::integer(std::int64_t i) {
  if (i >= std::numeric_limits<std::int32_t>::min() &&
      i <= std::numeric_limits<std::int32_t>::max()) {
    return Value(static_cast<std::int32_t>(i));
  }
  return Value(i);
}

bool operator==(const Value& a, const Value& b) {
  // The casts select std::variant's comparison; without them this operator would call itself.
  // Doubles follow ==, so 0.0 equals -0.0 and NaN differs from itself.
  return static_cast<const ValueVariant&>(a) == static_cast<const ValueVariant&>(b);
}

int compareValues(const Value& a, const Value& b) {
  // Equal indexes guarantee that std::get below succeeds. Width counts as type: an int32 5 sorts
  // before any int64 and never matches an int64 5 as a key.
  if (a.index() != b.index()) return a.index() < b.index() ? -1 : 1;
  return std::visit(
      [&b](const auto& x) -> int {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b);
        if constexpr (std::is_same_v<T, Null>) {
          return 0;
        } else if constexpr (std::is_same_v<T, ValueList>) {
          return compareSequences(x, y, compareValues);
        } else if constexpr (std::is_same_v<T, ValueMap>) {
          return compareSequences(x.entries(), y.entries(),
                                  [](const ValueMap::Entry& p, const ValueMap::Entry& q) {
                                    int c = compareValues(p.first, q.first);
                                    return c != 0 ? c : compareValues(p.second, q.second);
                                  });
        } else if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) {
          return compareScalar(x, y);
        } else {
          return compareSequences(x, y,
                                  [](const auto& p, const auto& q) { return compareScalar(p, q); });
        }
      },
      a.variant());
}

ValueMap::ValueMap(std::initializer_list<Entry> entries) {
  for (const auto& entry : entries) set(entry.first, entry.second);
}

void ValueMap::set(Value key, Value value) {
  for (auto& entry : entries_) {
    if (compareValues(entry.first, key) == 0) {
      entry.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

const Value* ValueMap::find(const Value& key) const {
  for (const auto& entry : entries_) {
    if (compareValues(entry.first, key) == 0) return &entry.second;
  }
  return nullptr;
}

const Value* ValueMap::find(std::string_view textKey) const {
  for (const auto& entry : entries_) {
    const auto* text = entry.first.getIf<std::string>();
    if (text != nullptr && *text == textKey) return &entry.second;
  }
  return nullptr;
}

ValueMap ValueMap::adopt(std::vector<Entry> entries) {
  ValueMap map;
  map.entries_ = std::move(entries);
  return map;
}

void ValueMap::appendUnchecked(Value key, Value value) {
  entries_.emplace_back(std::move(key), std::move(value));
}

void ValueMap::reserve(std::size_t n) {
  entries_.reserve(n);
}

bool operator==(const ValueMap& a, const ValueMap& b) {
  // Order matters: the same pairs added in a different sequence make unequal maps.
  return a.entries_ == b.entries_;
}

}  // namespace tvx
