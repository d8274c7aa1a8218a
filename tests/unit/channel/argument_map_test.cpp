/*
 * Checks which argument values count as a map of texts and what a lookup then returns. Reading
 * takes a rule for null values: they either count as absent keys or make the whole map unfit.
 */
#include "channel/argument_map.h"

#include <gtest/gtest.h>

namespace tvx {
namespace {

using Nulls = ArgumentMap::Nulls;

TEST(ArgumentMap, ShapesThatAreNoMap) {
  // Each of these maps pairs one good entry with one odd one, to show that a single unfit entry
  // spoils the whole map.
  ValueMap numberValue{{Value("ip"), Value("1.2.3.4")}, {Value("port"), Value(443)}};
  ValueMap numberKey{{Value("ip"), Value("1.2.3.4")}, {Value(1), Value("x")}};
  ValueMap nullValue{{Value("installerPath"), Value("/tmp/i")}, {Value("x"), Value()}};
  struct Case {
    const char* name;
    std::optional<Value> arguments;
    Nulls nulls;
    bool isMap;
  };
  const Case cases[] = {
      {"absent", std::nullopt, Nulls::absentKeys, false},
      {"list", Value(ValueList{Value("ip")}), Nulls::absentKeys, false},
      {"single text", Value("ip"), Nulls::absentKeys, false},
      {"one numeric value", Value(numberValue), Nulls::absentKeys, false},
      {"one numeric key", Value(numberKey), Nulls::absentKeys, false},
      {"null value where nulls are absent keys", Value(nullValue), Nulls::absentKeys, true},
      {"null value where nulls are unfit", Value(nullValue), Nulls::unfit, false},
      {"empty map", Value(ValueMap{}), Nulls::unfit, true},
  };
  for (const auto& c : cases) {
    auto map = ArgumentMap::read(c.arguments, c.nulls);
    EXPECT_EQ(map.isMap(), c.isMap) << c.name;
    // A rejected map gives up none of its entries: "ip" has a good text in the numeric cases, yet
    // its lookup finds nothing.
    if (!c.isMap) {
      EXPECT_EQ(map.lookup("ip"), std::nullopt) << c.name;
      EXPECT_EQ(map.lookup("installerPath"), std::nullopt) << c.name;
    }
  }
}

TEST(ArgumentMap, LookupKeepsEmptyTextApartFromAbsent) {
  const std::optional<Value> arguments =
      Value(ValueMap{{Value("a"), Value("")}, {Value("b"), Value("x")}, {Value("c"), Value()}});
  auto map = ArgumentMap::read(arguments, Nulls::absentKeys);
  EXPECT_EQ(map.lookup("a"), std::optional<std::string>(""));
  EXPECT_EQ(map.lookup("b"), std::optional<std::string>("x"));
  // The null under "c" reads the same as "d", which was never there.
  EXPECT_EQ(map.lookup("c"), std::nullopt);
  EXPECT_EQ(map.lookup("d"), std::nullopt);
}

}  // namespace
}  // namespace tvx
