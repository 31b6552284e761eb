#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "sql/json/path_numeric.hpp"

namespace viduvurar::sql {
namespace {

// The 128-bit route must give exactly what the arbitrary-precision numbers
// give: the same text (value and scale) for + - * and the same ordering.
TEST(PathSmallNumeric, MatchesArbitraryPrecision) {
  const std::string_view texts[] = {
      "0",   "-0.0", "5.",   ".5",     "+.5",  "7",    "-7",     "1.50",    "100.5",   "0.00000000000000001",
      "-0.00000000000000001",  "999999999999999999",   "-999999999999999999", "123456789.123456789",
      "99999999.9999999999", "00000000000000001", "3", "-2.25", "0.1", "0.2", "0.3"};
  for (std::string_view a : texts) {
    for (std::string_view b : texts) {
      auto sa = parse_small_numeric(a);
      auto sb = parse_small_numeric(b);
      ASSERT_TRUE(sa && sb) << a << " " << b;
      auto ga = parse_numeric(a).value();
      auto gb = parse_numeric(b).value();
      EXPECT_EQ(render_small_numeric(small_numeric_add(*sa, *sb)), render_path_numeric(path_numeric_add(ga, gb).value()))
          << a << " + " << b;
      EXPECT_EQ(render_small_numeric(small_numeric_sub(*sa, *sb)), render_path_numeric(path_numeric_sub(ga, gb).value()))
          << a << " - " << b;
      EXPECT_EQ(render_small_numeric(small_numeric_mul(*sa, *sb)), render_path_numeric(path_numeric_mul(ga, gb).value()))
          << a << " * " << b;
      EXPECT_EQ(compare_small_numeric(*sa, *sb), compare_path_numeric(ga, gb)) << a << " <=> " << b;
    }
    EXPECT_EQ(render_small_numeric(*parse_small_numeric(a)), render_path_numeric(parse_numeric(a).value())) << a;
  }
}

// Texts outside the short plain form go to the arbitrary-precision route.
TEST(PathSmallNumeric, RefusesOtherForms) {
  const std::string_view texts[] = {"",     "-",    ".",      "+",   "1e3",   "1E-2", "1_000", " 1",   "1 ",
                                    "0x1F", "0b1",  "1.2.3",  "--1", "1-",    "abc",  "1234567890123456789",
                                    "0.0000000000000000001"};
  for (std::string_view t : texts) EXPECT_FALSE(parse_small_numeric(t)) << t;
}

}  // namespace
}  // namespace viduvurar::sql
