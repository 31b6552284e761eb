/*
 * Tests the short decimal type, a value with a scale, against slower routes that serve as the
 * reference. Arithmetic, ordering and writing are compared with the arbitrary-precision numbers.
 * Direct reading of doubles and integers is compared with parsing their decimal text. The reader
 * may decline a double, in which case the caller uses the text, so separate cases fix which common
 * doubles must be taken.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "sql/json/jsonb.hpp"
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
  // Runs over ordered pairs, so each text also meets itself and both operand orders, which matters
  // for subtraction and for the sign of the comparison.
  for (std::string_view a : texts) {
    for (std::string_view b : texts) {
      auto sa = parse_small_numeric(a);
      auto sb = parse_small_numeric(b);
      // The parsed values are dereferenced below, so a refusal has to end the test here.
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
    // Checks parsing and rendering alone, with no arithmetic in between.
    EXPECT_EQ(render_small_numeric(*parse_small_numeric(a)), render_path_numeric(parse_numeric(a).value())) << a;
  }
}

// Texts outside the short plain form go to the arbitrary-precision route.
TEST(PathSmallNumeric, RefusesOtherForms) {
  // The 19-digit number marks the length limit: 18 nines are accepted in the test above. Spaces,
  // exponents, digit separators and base prefixes are refused even where the number itself would
  // be small.
  const std::string_view texts[] = {"",     "-",    ".",      "+",   "1e3",   "1E-2", "1_000", " 1",   "1 ",
                                    "0x1F", "0b1",  "1.2.3",  "--1", "1-",    "abc",  "1234567890123456789",
                                    "0.0000000000000000001"};
  for (std::string_view t : texts) EXPECT_FALSE(parse_small_numeric(t)) << t;
}

// Reading a JSONB real or integer straight into a short decimal must give
// exactly what reading its decoded text gives (value and scale), and must
// decline wherever that text is not a short plain decimal.
void expect_same_as_text(double d) {
  std::string text;
  append_json_float(text, d);
  const auto want = parse_small_numeric(text);
  const auto got = small_numeric_of_double(d);
  // Declining passes for any input, so this helper alone would not notice a reader that always
  // declined. `ShortRealsAreReadDirectly` covers that side.
  if (!got) return;  // the caller takes the text
  ASSERT_TRUE(want) << text << " read directly, but its text is no short decimal";
  // Value and scale are compared separately because equal numbers can differ in both: 1000 at
  // scale 1 and 100 at scale 0 are the same number but different text.
  EXPECT_TRUE(got->value == want->value && got->scale == want->scale)
      << text << ": got " << render_small_numeric(*got) << " at scale " << got->scale;
}

TEST(PathSmallNumeric, RealsReadWithoutTextMatchTheirText) {
  std::vector<double> edges = {0.0,
                               -0.0,
                               0.1,
                               0.2,
                               0.3,
                               1.0 / 3,
                               -2.0 / 3,
                               12.25,
                               100.0,
                               -100.5,
                               1e22,
                               1e21,
                               1e16,
                               1e15,
                               9999999999999998.0,
                               999999999999999.9,
                               123456789012345.6,
                               4503599627370495.5,
                               4503599627370496.0,
                               4503599627370497.0,
                               9007199254740991.0,
                               9007199254740992.0,
                               9007199254740993.0,
                               1e-5,
                               9.5e-6,
                               1.5e-5,
                               0.00001234,
                               5e-324,
                               std::numeric_limits<double>::denorm_min(),
                               std::numeric_limits<double>::min(),
                               std::numeric_limits<double>::max(),
                               std::numeric_limits<double>::epsilon(),
                               std::ldexp(1.0, -1074),
                               std::ldexp(1.0, 1000),
                               1e300,
                               -1e-300,
                               std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN()};
  // Loops over a copy, because the `push_back` calls below can reallocate `edges` and would
  // invalidate iterators into it.
  for (double d : std::vector<double>(edges))
    for (int k = 1; k <= 3; ++k) {
      // Adds the doubles one, two and three steps away on each side, so that a limit that is off
      // by one representable value shows up.
      double up = d, down = d;
      for (int i = 0; i < k; ++i) {
        up = std::nextafter(up, std::numeric_limits<double>::infinity());
        down = std::nextafter(down, -std::numeric_limits<double>::infinity());
      }
      edges.push_back(up);
      edges.push_back(down);
    }
  for (double d : edges) expect_same_as_text(d);

  // The fixed seed makes the engine give the same sequence on each run, so a failure can be
  // repeated.
  std::mt19937_64 rng(30);
  std::uniform_int_distribution<int> scale(0, 17);
  std::uniform_int_distribution<std::int64_t> digits(-99'999'999'999'999'999, 99'999'999'999'999'999);
  for (int i = 0; i < 200'000; ++i) {
    expect_same_as_text(std::bit_cast<double>(rng()));  // every exponent, subnormals, NaNs
    // The shift is between 0 and 59 bits. The magnitudes stay below 10^17, which is under 2^57, so
    // large shifts leave 0, or -1 for negative numbers.
    const std::int64_t m = digits(rng) >> (rng() % 60);  // short and long digit strings
    // Yields doubles close to short decimals: 1225 with scale 2 gives 12.25. Random bit patterns
    // alone would rarely hit these.
    const double d = static_cast<double>(m) / std::pow(10.0, scale(rng));
    expect_same_as_text(d);
    expect_same_as_text(static_cast<double>(m));
  }
}

// The common document numbers take the direct road: integral reals and
// reals of a few decimals.
TEST(PathSmallNumeric, ShortRealsAreReadDirectly) {
  // The expected result satisfies d = value / 10^scale, so 12.25 is 1225 at scale 2.
  struct Case {
    double d;
    std::int64_t value;
    std::int32_t scale;
  };
  // Integral reals keep one decimal place: 100.0 is 1000 at scale 1, and 1e15 becomes 10^16 at
  // scale 1. Negative zero loses its sign.
  const Case cases[] = {{12.25, 1225, 2}, {0.1, 1, 1},       {-0.0, 0, 1},       {100.0, 1000, 1},
                        {19.99, 1999, 2}, {-7.5, -75, 1},    {1e-5, 1, 5},       {1e15, 10'000'000'000'000'000, 1},
                        {0.3, 3, 1},      {2.675, 2675, 3}};
  for (const Case& c : cases) {
    const auto got = small_numeric_of_double(c.d);
    ASSERT_TRUE(got) << c.d;
    EXPECT_TRUE(got->value == c.value && got->scale == c.scale) << c.d << " gave " << render_small_numeric(*got);
  }
  for (double d : {1e16, 9.5e-6, 0.1 + 0.2, 4503599627370496.0})
    EXPECT_FALSE(small_numeric_of_double(d)) << d;  // exponent form, 17 digits, or at 2^52
}

TEST(PathSmallNumeric, IntegersReadWithoutTextMatchTheirText) {
  // The values sit on both sides of the change from 18 to 19 digits. The minimum is included
  // because its magnitude does not fit in a signed 64-bit integer.
  const std::int64_t values[] = {0,
                                 1,
                                 -1,
                                 42,
                                 999'999'999'999'999'999,
                                 -999'999'999'999'999'999,
                                 1'000'000'000'000'000'000,
                                 -1'000'000'000'000'000'000,
                                 std::numeric_limits<std::int64_t>::max(),
                                 std::numeric_limits<std::int64_t>::min()};
  for (std::int64_t v : values) {
    const auto want = parse_small_numeric(std::to_string(v));
    const auto got = small_numeric_of_integer(v);
    // Stricter than the check for doubles: the direct reader must take exactly those integers
    // whose text parses, and decline the others.
    ASSERT_EQ(static_cast<bool>(got), static_cast<bool>(want)) << v;
    if (got) {
      EXPECT_TRUE(got->value == want->value && got->scale == want->scale) << v;
    }
  }
}

TEST(PathSmallNumeric, WritesTheSameTextAsTheArbitraryPrecisionRoute) {
  // Results reach 10^36, beyond 64 bits.
  const std::string_view texts[] = {"999999999999999999", "-999999999999999999", "0.000000000000000001",
                                    "18446744073709551615", "-1.5", "0", "123456789.123456789"};
  for (std::string_view a : texts)
    for (std::string_view b : texts) {
      auto sa = parse_small_numeric(a), sb = parse_small_numeric(b);
      // A text that the short form refuses is skipped, so its pairs check nothing here.
      if (!sa || !sb) continue;
      // The largest product is 999999999999999999 squared, just under 10^36, which takes the
      // writer past 64 bits.
      const SmallNumeric r = small_numeric_mul(*sa, *sb);
      char buf[kSmallNumericTextMax];
      // The extent of the text comes from what the write returns, so the buffer needs no
      // terminator.
      const std::string written(buf, write_small_numeric(r, buf));
      EXPECT_EQ(written, render_path_numeric(path_numeric_mul(parse_numeric(a).value(), parse_numeric(b).value()).value()))
          << a << " * " << b;
    }
}

}  // namespace
}  // namespace viduvurar::sql
