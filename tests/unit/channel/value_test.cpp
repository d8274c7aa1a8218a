/*
 * Checks how values are built, looked up by key and ordered. Keys match on type as well as
 * content, and the ordering also covers null, NaN and lists.
 */
#include "channel/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tvx {
namespace {

TEST(Value, ExplicitConstructorsPickTheIntendedType) {
  // A string literal converts to bool by a standard conversion, so without a constructor of its
  // own it could end up as a bool.
  EXPECT_TRUE(Value("text").is<std::string>());
  EXPECT_TRUE(Value(true).is<bool>());
  EXPECT_TRUE(Value(1).is<std::int32_t>());
  EXPECT_TRUE(Value(std::int64_t{1}).is<std::int64_t>());
  EXPECT_TRUE(Value().isNull());
  static_assert(!std::is_convertible_v<const char*, Value>);
  static_assert(!std::is_convertible_v<bool, Value>);
}

TEST(ValueMap, SetReplacesInPlaceAndFindDistinguishesKeyTypes) {
  ValueMap map;
  map.set(Value("a"), Value(1));
  map.set(Value(1), Value(2));
  map.set(Value("a"), Value(3));
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.entries()[0].first, Value("a"));
  EXPECT_EQ(*map.find("a"), Value(3));
  EXPECT_EQ(*map.find(Value(1)), Value(2));
  // The stored key is a 32-bit 1; a 64-bit 1 is another key.
  EXPECT_EQ(map.find(Value(std::int64_t{1})), nullptr);
  EXPECT_EQ(map.find("b"), nullptr);
}

TEST(Value, CompareIsATotalOrderEvenForNaN) {
  Value nan(std::numeric_limits<double>::quiet_NaN());
  // NaN is unequal to itself under ==, which would break an ordering built on it.
  EXPECT_EQ(compareValues(nan, nan), 0);
  EXPECT_LT(compareValues(Value(), Value(false)), 0);
  EXPECT_GT(compareValues(Value("b"), Value("a")), 0);
  EXPECT_LT(compareValues(Value(ValueList{Value(1)}), Value(ValueList{Value(1), Value()})), 0);
}

}  // namespace
}  // namespace tvx
