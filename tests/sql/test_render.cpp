/*
 * Checks how SQL values turn into text, through the display form that render_value returns and the
 * TEXT conversion that can fail. Tables cover the display of ordinary and extreme values, random
 * floats are cast back from their text to prove that no bits are lost, and damaged full-text
 * payloads show how the two paths part. The last test covers the nesting limit of tsquery decoding
 * and the interruption of render_binary_value. Full-text values are built from raw hex payloads,
 * so these tests also depend on that binary layout.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "hex.hpp"
#include "sql/convert/cast.hpp"
#include "sql/convert/render.hpp"
#include "sql/fts/tsquery.hpp"

namespace viduvurar::sql {
namespace {

// Copying by iterator range keeps zero bytes, which the payloads below contain; building the
// string from a char pointer would stop at the first one.
std::string as_bytes_of(const char* hex_text) {
  const auto b = testing::unhex(hex_text);
  return std::string(b.begin(), b.end());
}

TEST(Render, DisplayAndTextForms) {
  const float f[] = {1.0f, 2.5f};
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Case {
    Value value;
    const char* display;
    const char* text;  // the TEXT conversion; nullptr: same as the display
  };
  // The extremes lie next to reserved values: the ends of the date and timestamp ranges mean
  // infinity, so the largest finite date is kDatePosInfinity - 1. There is no year zero, and day
  // -719163, the eve of 0001-01-01, prints as 0001-12-31 BC. Intervals carry months into years but
  // not hours into days: 14 months is 1 year 2 mons, and 90,000 seconds stays 25:00:00. A tsquery
  // is stored parent first, and a lexeme node is 00, a two-byte length, the bytes, a weight mask
  // and a prefix flag.
  const Case cases[] = {
      {Value(), "NULL", ""},
      {Value::integer(-42), "-42", nullptr},
      {Value::real(2.0), "2.0", nullptr},
      {Value::real(2.5), "2.5", nullptr},
      {Value::real(0.1 + 0.2), "0.30000000000000004", nullptr},
      {Value::real(1e20), "100000000000000000000.0", nullptr},
      {Value::real(1e-7), "0.0000001", nullptr},
      {Value::real(-0.0), "-0.0", nullptr},
      {Value::real(nan), "NaN", nullptr},
      {Value::real(-inf), "-inf", nullptr},
      {Value::vector(f), "[1,2.5]", nullptr},
      {Value::blob(as_bytes_of("0A FF")), "X'0AFF'", "0AFF"},
      {Value::blob(""), "X''", ""},
      {Value::boolean(true), "TRUE", nullptr},
      {Value::text("it's"), "it's", nullptr},
      {Value::time(0), "00:00:00", nullptr},
      {Value::time(1), "00:00:00.000001", nullptr},
      {Value::time(kTimeMax), "24:00:00", nullptr},
      {Value::date(0), "1970-01-01", nullptr},
      {Value::date(-719163), "0001-12-31 BC", nullptr},
      {Value::date(kDateNegInfinity), "-infinity", nullptr},
      {Value::date(kDatePosInfinity - 1), "5881580-07-10", nullptr},
      {Value::date(kDateNegInfinity + 1), "5877642-06-24 BC", nullptr},
      {Value::timestamp(-1), "1969-12-31 23:59:59.999999", nullptr},
      {Value::timestamp(-719163 * kMicrosPerDay + 1), "0001-12-31 00:00:00.000001 BC", nullptr},
      {Value::timestamp(kTimestampPosInfinity), "infinity", nullptr},
      {Value::timestamp(kTimestampNegInfinity + 1), "290309-12-21 19:59:05.224193 BC", nullptr},
      {Value::timestamp(kTimestampPosInfinity - 1), "294247-01-10 04:00:54.775806", nullptr},
      {Value::interval(0, 0, 0), "00:00:00", nullptr},
      {Value::interval(14, 1, 0), "1 year 2 mons 1 day", nullptr},
      {Value::interval(-13, 0, 0), "-1 year -1 mon", nullptr},
      {Value::interval(0, -2, -5'000'000), "-2 days -00:00:05", nullptr},
      {Value::interval(0, 0, 90'000'000'000), "25:00:00", nullptr},
      {Value::interval(0, 0, std::numeric_limits<std::int64_t>::min()), "-2562047788:00:54.775808", nullptr},
      {Value::interval(std::numeric_limits<std::int32_t>::min(), 0, 0), "-178956970 years -8 mons", nullptr},
      {Value::array(std::vector<Value>{Value::integer(1), Value(), Value::text("\"")}), R"({1,NULL,"\""})",
       nullptr},
      {Value::array(std::vector<Value>{}), "{}", nullptr},
      {Value::array(
           std::vector<Value>{Value::array(std::vector<Value>{Value::text("a\\")}), Value::json("[1]")}),
       R"({{"a\\"},[1]})", nullptr},
      // 'cat':1A,5: one lexeme at position 1 weight A (0xC001) and 5.
      {Value::tsvector(as_bytes_of("00 01 00 00 00 03 00 63 61 74 02 00 01 C0 05 00")), "'cat':1A,5", nullptr},
      {Value::tsvector(as_bytes_of("00 00 00 00 00")), "", nullptr},
      // OR of two lexemes at the top level keeps its parentheses.
      {Value::tsquery(as_bytes_of("02 00 01 00 61 00 00 00 01 00 62 00 00")), "('a' | 'b')", nullptr},
      // And(a, Not(b with prefix)).
      {Value::tsquery(as_bytes_of("01 00 01 00 61 00 00 03 00 01 00 62 00 01")), "'a' & !'b':*", nullptr},
      // Phrase distance 3 of a and c with weights A and B.
      {Value::tsquery(as_bytes_of("04 03 00 00 01 00 61 00 00 00 01 00 63 0C 00")), "'a' <3> 'c':AB", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(debug_string(c.value));
    EXPECT_EQ(render_value(c.value), c.display);
    const auto text = value_to_text(c.value);
    ASSERT_TRUE(text.ok()) << text.error().message();
    // An empty string and nullptr differ here: NULL displays as NULL but converts to empty text,
    // whereas nullptr falls back to the display column.
    EXPECT_EQ(*text, c.text ? c.text : c.display);
    EXPECT_EQ(fmt::format("{}", c.value), c.display);
  }
}

// The display form of a REAL and of a VECTOR element is the shortest
// positional text that reads back to the same float: over random bit
// patterns of every magnitude (subnormals included), casting the text back
// gives the same bits, and no exponent is ever written.
TEST(Render, FloatTextReadsBackToTheSameBits) {
  // The fixed seed gives the same sequence on each run, so a failing pattern can be reproduced.
  std::mt19937_64 rng(11);
  for (int i = 0; i < 100000; ++i) {
    const double d = std::bit_cast<double>(rng());
    const float f = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
    // Infinities and NaNs have no digits to measure, and one such pattern drops the pair. Both
    // numbers are drawn before this test, so a skip does not shift the sequence.
    if (!std::isfinite(d) || !std::isfinite(f)) continue;
    const std::string real_text = render_value(Value::real(d));
    ASSERT_EQ(real_text.find_first_of("eE"), std::string::npos) << real_text;
    const auto real_back = cast_value(Value::text(real_text), DataType::of(ValueTag::Real));
    ASSERT_TRUE(real_back.ok()) << real_text;
    // Comparing bits instead of values tells -0.0 from 0.0, which == would accept as equal.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(real_back->as_real()), std::bit_cast<std::uint64_t>(d))
        << real_text;

    const std::string vector_text = render_value(Value::vector(std::vector<float>{f}));
    ASSERT_EQ(vector_text.find_first_of("eE"), std::string::npos) << vector_text;
    const auto vector_back = cast_value(Value::text(vector_text), DataType::vector(1));
    ASSERT_TRUE(vector_back.ok()) << vector_text;
    ASSERT_EQ(std::bit_cast<std::uint32_t>(vector_back->as_vector()[0]), std::bit_cast<std::uint32_t>(f))
        << vector_text;
    // Shortest: at most the 9 significant digits a float needs, also for a
    // large whole number (not the exact binary value's 39 digits).
    std::string significant;
    for (char c : vector_text) {
      if (c >= '0' && c <= '9') significant += c;
    }
    // Zeros at either end only place the decimal point: 0.00150 leaves 15, as does 1500. For a
    // zero element the first erase empties the string, and the second then gets npos + 1, which
    // wraps to 0 and is valid on an empty string.
    significant.erase(0, significant.find_first_not_of('0'));
    significant.erase(significant.find_last_not_of('0') + 1);
    ASSERT_LE(significant.size(), 9u) << vector_text;
  }
}

// render_value has no way to report an error, so it puts a marker in the text, while value_to_text
// returns the decoder's message. Inside an array the marker replaces just the bad element, but the
// conversion to text fails as a whole.
TEST(Render, BadPayloadsShowMarkersButFailAsText) {
  struct Case {
    Value value;
    const char* display;
    const char* error;
  };
  // The third tsvector announces 2 lexemes and holds one, the letter a with no positions. The
  // tsquery 00 01 00 61 ends before its weight and prefix bytes, and the one after it has a byte
  // left over once its single node is complete.
  const Case cases[] = {
      {Value::tsvector(""), "<invalid tsvector>", "invalid value: empty tsvector"},
      {Value::tsvector(as_bytes_of("00 01 00")), "<invalid tsvector>",
       "invalid value: truncated tsvector header"},
      {Value::tsvector(as_bytes_of("00 02 00 00 00 01 00 61 00 00")), "<invalid tsvector>",
       "invalid value: truncated tsvector lex"},
      {Value::tsquery(""), "<invalid tsquery>", "invalid value: truncated tsquery"},
      {Value::tsquery(as_bytes_of("05")), "<invalid tsquery>", "invalid value: unknown tsquery tag: 5"},
      {Value::tsquery(as_bytes_of("00 01 00 61")), "<invalid tsquery>",
       "invalid value: truncated tsquery lex body"},
      {Value::tsquery(as_bytes_of("00 01 00 61 00 00 00")), "<invalid tsquery>",
       "invalid value: trailing tsquery bytes"},
      {Value::array(std::vector<Value>{Value::tsquery(as_bytes_of("05"))}), "{<invalid tsquery>}",
       "invalid value: unknown tsquery tag: 5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render_value(c.value), c.display);
    const auto text = value_to_text(c.value);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().message(), c.error);
  }
}

TEST(Render, TsQueryLimitsAndCancellation) {
  // 63 NOTs over a lexeme (depth 64) decode; 64 NOTs do not.
  const std::string lexeme = as_bytes_of("00 01 00 61 00 00");
  EXPECT_TRUE(decode_tsquery(std::string(63, '\x03') + lexeme).ok());
  EXPECT_EQ(decode_tsquery(std::string(64, '\x03') + lexeme).error().message(),
            "invalid value: tsquery exceeds the complexity limit (4096 nodes, depth 64)");
  // The token is cancelled before rendering starts, so even these tiny values must notice it,
  // whichever of the three kinds is rendered. The context holds a pointer to the token, which
  // therefore has to outlive it.
  CancelToken token;
  token.cancel();
  InterruptContext ctx{&token};
  const Value q = Value::tsquery(lexeme);
  EXPECT_TRUE(render_binary_value(q, &ctx).error().is_interrupted());
  EXPECT_TRUE(
      render_binary_value(Value::tsvector(as_bytes_of("00 00 00 00 00")), &ctx).error().is_interrupted());
  EXPECT_TRUE(render_binary_value(Value::array(std::vector<Value>{Value::integer(1)}), &ctx)
                  .error()
                  .is_interrupted());
  // A context without a token does not interrupt, so the same query renders normally.
  InterruptContext quiet{};
  EXPECT_EQ(*render_binary_value(q, &quiet), "'a'");
}

}  // namespace
}  // namespace viduvurar::sql
