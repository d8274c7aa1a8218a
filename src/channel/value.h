#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tvx {

class Value;

using ValueList = std::vector<Value>;

// A map of the engine's message types: pairs in the order they were added or decoded. Keys may
// be any value; `set` replaces the value of an equal key in place, so keys stay unique.
class ValueMap {
 public:
  using Entry = std::pair<Value, Value>;

  ValueMap() = default;
  ValueMap(std::initializer_list<Entry> entries);

  void set(Value key, Value value);
  // The value stored under `key`, or nullptr.
  const Value* find(const Value& key) const;
  const Value* find(std::string_view textKey) const;

  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const;
  bool empty() const;

  // A map of `entries` as they stand; the caller guarantees that no two keys are equal.
  static ValueMap adopt(std::vector<Entry> entries);

  // Appends without looking for an equal key; the caller guarantees uniqueness.
  void appendUnchecked(Value key, Value value);
  void reserve(std::size_t n);

  friend bool operator==(const ValueMap&, const ValueMap&);

 private:
  std::vector<Entry> entries_;
};

struct Null {
  friend bool operator==(Null, Null) { return true; }
};

using ValueVariant =
    std::variant<Null, bool, std::int32_t, std::int64_t, double, std::string,
                 std::vector<std::uint8_t>, std::vector<std::int32_t>, std::vector<std::int64_t>,
                 std::vector<double>, std::vector<float>, ValueList, ValueMap>;

// One value of the engine's message types. Every constructor is explicit, so a pointer never
// silently becomes a bool and a literal never silently becomes a list.
class Value : public ValueVariant {
 public:
  Value() : ValueVariant(Null{}) {}
  explicit Value(Null) : ValueVariant(Null{}) {}
  explicit Value(bool b) : ValueVariant(b) {}
  explicit Value(std::int32_t i) : ValueVariant(i) {}
  explicit Value(std::int64_t i) : ValueVariant(i) {}
  explicit Value(double d) : ValueVariant(d) {}
  explicit Value(std::string s) : ValueVariant(std::move(s)) {}
  explicit Value(const char* s) : ValueVariant(std::string(s)) {}
  explicit Value(std::vector<std::uint8_t> v) : ValueVariant(std::move(v)) {}
  explicit Value(std::vector<std::int32_t> v) : ValueVariant(std::move(v)) {}
  explicit Value(std::vector<std::int64_t> v) : ValueVariant(std::move(v)) {}
  explicit Value(std::vector<double> v) : ValueVariant(std::move(v)) {}
  explicit Value(std::vector<float> v) : ValueVariant(std::move(v)) {}
  explicit Value(ValueList v) : ValueVariant(std::move(v)) {}
  explicit Value(ValueMap m) : ValueVariant(std::move(m)) {}
  // An integer of unspecified width: int32 when it fits, otherwise int64.
  static Value integer(std::int64_t i);

  bool isNull() const { return std::holds_alternative<Null>(*this); }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(*this);
  }
  template <typename T>
  const T* getIf() const {
    return std::get_if<T>(this);
  }
  template <typename T>
  T* getIf() {
    return std::get_if<T>(this);
  }

  const ValueVariant& variant() const { return *this; }
};

// Defined here, where Value is complete.
inline std::size_t ValueMap::size() const {
  return entries_.size();
}
inline bool ValueMap::empty() const {
  return entries_.empty();
}

bool operator==(const Value& a, const Value& b);

// A strict total order over values (doubles by bit pattern), for indexing keys.
int compareValues(const Value& a, const Value& b);

}  // namespace tvx
