#include "helper/compare_versions.h"

#include <gtest/gtest.h>

#include <string>

namespace tvx {
namespace {

struct Case {
  const char* installed;
  const char* expected;
  VersionOrder order;
};

TEST(CompareVersionsTest, Table) {
  const Case cases[] = {
      // Padding with "0" components when the counts differ.
      {"1.2", "1.2.0", VersionOrder::same},
      {"1.2.0", "1.2", VersionOrder::same},
      {"2", "1.9.9", VersionOrder::higher},
      {"1", "1.0.1", VersionOrder::lower},
      // Runs of digits compare by value.
      {"1.9", "1.10", VersionOrder::lower},
      {"1.10", "1.9", VersionOrder::higher},
      {"100", "99", VersionOrder::higher},
      {"90", "100", VersionOrder::lower},
      // The empty text is one empty component.
      {"", "100", VersionOrder::lower},
      {"100", "", VersionOrder::higher},
      {"", "", VersionOrder::same},
      {"", "1.0", VersionOrder::lower},  // "" padded to ".0" against "1.0": '.' before '1'
      // Leading zeros do not count.
      {"1.02", "1.2", VersionOrder::same},
      {"007", "7", VersionOrder::same},
      {"1.010", "1.9", VersionOrder::higher},
      {"0", "", VersionOrder::higher},
      // Letters and other characters compare one by one, by their code.
      {"1.2a", "1.2b", VersionOrder::lower},
      {"1.2", "1.2a", VersionOrder::lower},
      {"1.2b", "1.2a", VersionOrder::higher},
      {"1.2B", "1.2a", VersionOrder::lower},  // no locale: upper case sorts first
      {"1a10", "1a9", VersionOrder::higher},
      {"1-rc", "1.rc", VersionOrder::lower},
      {"1.a", "1.1", VersionOrder::higher},
      // Empty components stay.
      {"1..2", "1.0.2", VersionOrder::lower},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compareVersions(c.installed, c.expected), c.order)
        << "'" << c.installed << "' against '" << c.expected << "'";
  }
}

TEST(CompareVersionsTest, LongDigitRunsCompareByValueWithoutOverflow) {
  const std::string big(40, '9');
  const std::string bigger = "1" + std::string(40, '0');
  EXPECT_EQ(compareVersions(big, bigger), VersionOrder::lower);
  EXPECT_EQ(compareVersions(bigger, big), VersionOrder::higher);
  EXPECT_EQ(compareVersions("1." + big, "1.000" + big), VersionOrder::same);
  EXPECT_EQ(compareVersions("18446744073709551616", "18446744073709551615"), VersionOrder::higher);
}

}  // namespace
}  // namespace tvx
