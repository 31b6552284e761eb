/*
 * Checks how SQL values change type, from explicit casts down to the number parsers. cast_value
 * accepts text and reports a refusal as an error with a message, while coerce_value makes just the
 * implicit conversions and answers with an empty result when there is none. coerce_checked applies
 * column rules, strict or loose, and turns a refusal into a TypeMismatch that carries both type
 * names. eval_cast gives the same results as a cast but first polls a cancellation token when it
 * gets a context. Most tests walk a table of source, target and expected outcome, and share the
 * type constants below.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sql/convert/cast.hpp"
#include "sql/convert/render.hpp"

namespace viduvurar::sql {
namespace {

// These types need no parameter, so one constant each is enough. A VECTOR type also carries its
// dimension, which is why the tables build DataType::vector(n) in the row itself.
const DataType kInteger = DataType::of(ValueTag::Integer), kReal = DataType::of(ValueTag::Real),
               kText = DataType::of(ValueTag::Text), kBool = DataType::of(ValueTag::Boolean),
               kBlob = DataType::of(ValueTag::Blob), kTime = DataType::of(ValueTag::Time),
               kDate = DataType::of(ValueTag::Date), kTimestamp = DataType::of(ValueTag::Timestamp),
               kInterval = DataType::of(ValueTag::Interval), kJson = DataType::of(ValueTag::Json),
               kArray = DataType::of(ValueTag::Array), kNull = DataType::of(ValueTag::Null);

// The number of floats becomes the dimension of the value, so vec({}) is a vector of dimension 0
// and vec({1, 2, 3}) has type VECTOR(3).
Value vec(std::initializer_list<float> f) { return Value::vector(std::vector<float>(f)); }

// Casts that must succeed. A refusal belongs in the Refusals table, because this loop stops at the
// first row whose cast returns an error.
TEST(CastValue, Matrix) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    Value from;
    DataType to;
    Value expected;
  };
  // Text to INTEGER may go through a real number: "1e3" gives 1000, and "4.7" and "-4.7" lose
  // their fraction toward zero, giving 4 and -4. Reals outside the range are clamped:
  // 9223372036854775808.0 is 2^63, one more than the largest INTEGER, and yields that largest
  // value. A bare INTEGER has a different unit for each target: microseconds for TIME, where
  // 86'400'000'000 is a full day, seconds for TIMESTAMP, so 2 becomes 2'000'000 microseconds, and
  // days for INTERVAL. DATE counts days from 1970-01-01, which puts 2024-02-29 at 19782.
  const Case cases[] = {
      {Value::text(" 42 "), kInteger, Value::integer(42)},
      {Value::text("4.7"), kInteger, Value::integer(4)},
      {Value::text("-4.7"), kInteger, Value::integer(-4)},
      {Value::text("1e3"), kInteger, Value::integer(1000)},
      {Value::text("+7"), kInteger, Value::integer(7)},
      {Value::text("NaN"), kInteger, Value::integer(0)},
      {Value::text("1e30"), kInteger, Value::integer(std::numeric_limits<std::int64_t>::max())},
      {Value::text("\xE2\x80\x83"
                   "5\xE3\x80\x80"),
       kInteger, Value::integer(5)},  // Unicode white space trimmed
      {Value::real(1e300), kInteger, Value::integer(std::numeric_limits<std::int64_t>::max())},
      {Value::real(-1e300), kInteger, Value::integer(std::numeric_limits<std::int64_t>::min())},
      {Value::real(9223372036854775808.0), kInteger,
       Value::integer(std::numeric_limits<std::int64_t>::max())},
      {Value::boolean(true), kInteger, Value::integer(1)},
      {Value::text("inf"), kReal, Value::real(kInf)},
      {Value::text("-Infinity"), kReal, Value::real(-kInf)},
      {Value::text("5."), kReal, Value::real(5.0)},
      {Value::text(".5"), kReal, Value::real(0.5)},
      {Value::text("1e400"), kReal, Value::real(kInf)},
      {Value::text("0.1e400"), kReal, Value::real(kInf)},
      {Value::text("-1e-400"), kReal, Value::real(-0.0)},
      {Value::integer(3), kReal, Value::real(3.0)},
      {Value::text(" Yes "), kBool, Value::boolean(true)},
      {Value::text("off"), kBool, Value::boolean(false)},
      {Value::integer(-2), kBool, Value::boolean(true)},
      {Value::text("ab"), kBlob, Value::blob("ab")},
      {Value::blob("\x0a"), kText, Value::text("0A")},
      {Value::interval(14, 1, 0), kText, Value::text("1 year 2 mons 1 day")},
      {Value::integer(86'400'000'000), kTime, Value::time(kTimeMax)},
      {Value::text("2024-02-29"), kDate, Value::date(19782)},
      {Value::text("1 day"), kInterval, Value::interval(0, 1, 0)},
      {Value::integer(2), kTimestamp, Value::timestamp(2'000'000)},
      {Value::integer(5), kInterval, Value::interval(0, 5, 0)},
      {Value::text("[1, 2, 3]"), DataType::vector(3), vec({1, 2, 3})},
      {Value::text(" [ ] "), DataType::vector(0), vec({})},
      {Value::text("1,,2"), DataType::vector(2), vec({1, 2})},
      {vec({1, 2}), DataType::vector(2), vec({1, 2})},
      {Value(), kInteger, Value()},
      {Value::integer(1), kNull, Value()},
      {Value::array(std::vector<Value>{Value::integer(1)}), kArray,
       Value::array(std::vector<Value>{Value::integer(1)})},
  };
  // The vector rows show that blanks around the brackets are ignored and that an empty piece
  // between commas is skipped, so "1,,2" has two elements and fits VECTOR(2). The brackets
  // themselves are optional. A NULL source stays NULL, and a cast to the NULL type drops the
  // value.
  for (const Case& c : cases) {
    // A failure inside the loop would otherwise report the same source line for every row, so the
    // trace names the value and the target type.
    SCOPED_TRACE(debug_string(c.from) + " to " + fmt_data_type(c.to));
    const auto r = cast_value(c.from, c.to);
    // This has to be an ASSERT, since the next line reads the value out of the result.
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r->identical(c.expected)) << debug_string(*r);
  }
}

// Casts that must fail, with the full message. For INTEGER, REAL and BOOLEAN targets the message
// quotes a text source as it was given, blanks included, as in ' 1_000 '. For other scalar
// targets, and for sources that are not text, it names the source type.
TEST(CastValue, Refusals) {
  struct Case {
    Value from;
    DataType to;
    const char* message;
  };
  // Several rows sit just past a limit the Matrix table accepts: 86'400'000'001 is one microsecond
  // more than the largest TIME, and -1 is one less than the smallest. "[1,2" has no closing
  // bracket, so its opening bracket is not stripped and the first element reported is '[1'. For a
  // vector literal the element count must equal the dimension, hence 3 against 4.
  const Case cases[] = {
      {Value::text("0x10"), kInteger, "invalid value: cannot cast '0x10' to INTEGER"},
      {Value::text(" 1_000 "), kInteger, "invalid value: cannot cast ' 1_000 ' to INTEGER"},
      {Value::date(0), kInteger, "invalid value: cannot cast DATE to INTEGER"},
      {Value::text("nan(1)"), kReal, "invalid value: cannot cast 'nan(1)' to REAL"},
      {Value::text("."), kReal, "invalid value: cannot cast '.' to REAL"},
      {Value::real(2.5), kBool, "invalid value: cannot cast REAL to BOOLEAN"},
      {Value::text("t"), kBool, "invalid value: cannot cast 't' to BOOLEAN"},
      {Value::integer(1), kBlob, "invalid value: cannot cast INTEGER to BLOB"},
      {Value::integer(86'400'000'001), kTime, "invalid value: cannot cast INTEGER to TIME"},
      {Value::integer(-1), kTime, "invalid value: cannot cast INTEGER to TIME"},
      {Value::integer(2147483647), kDate, "invalid value: cannot cast INTEGER to DATE"},
      {Value::text("2024-02-30"), kDate, "invalid value: cannot cast TEXT to DATE"},
      {Value::integer(1), kArray, "invalid value: cannot cast INTEGER to ARRAY"},
      {Value::text("[1, 2, 3]"), DataType::vector(4),
       "invalid value: vector literal has 3 elements, expected 4"},
      {Value::text("[1,x,3]"), DataType::vector(3), "invalid value: invalid vector element: 'x'"},
      {Value::text("[1,2"), DataType::vector(2), "invalid value: invalid vector element: '[1'"},
      {vec({1, 2, 3}), DataType::vector(4),
       "invalid value: cannot cast VECTOR(3) to VECTOR(4) (dim mismatch)"},
      {Value::integer(1), DataType::vector(1), "invalid value: cannot cast INTEGER to VECTOR(1)"},
      {Value::text("[1,]"), kJson, "invalid value: cannot cast TEXT to JSON"},
      {Value::text("{\"a\":1 2}"), DataType::of(ValueTag::Jsonb), "invalid value: cannot cast TEXT to JSONB"},
  };
  for (const Case& c : cases) {
    const auto r = cast_value(c.from, c.to);
    // error() is read on the next line, so a cast that wrongly succeeds must end the test here.
    ASSERT_FALSE(r.ok()) << debug_string(c.from);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// An empty result means that no implicit conversion exists or that this value does not fit the
// target. INTEGER to TEXT and TEXT to INTEGER are both refused here, although cast_value performs
// them.
TEST(CoerceValue, ImplicitConversionsOnly) {
  EXPECT_FALSE(coerce_value(Value::integer(1), kText));
  EXPECT_FALSE(coerce_value(Value::text("1"), kInteger));
  EXPECT_TRUE(coerce_value(Value::date(3), kInteger)->identical(Value::integer(3)));
  // An infinite date has no day number, so it cannot become an INTEGER. As a TIMESTAMP it can be
  // kept, because that type has infinities of its own.
  EXPECT_FALSE(coerce_value(Value::date(kDatePosInfinity), kInteger));
  EXPECT_TRUE(coerce_value(Value::date(1), kTimestamp)->identical(Value::timestamp(kMicrosPerDay)));
  EXPECT_TRUE(coerce_value(Value::date(kDateNegInfinity), kTimestamp)
                  ->identical(Value::timestamp(kTimestampNegInfinity)));
  // 200'000'000 days of 86'400'000'000 microseconds are about 1.7e19, beyond the 64-bit maximum of
  // about 9.2e18. The conversion has to notice this instead of wrapping.
  EXPECT_FALSE(coerce_value(Value::date(200'000'000), kTimestamp));
  // One microsecond before the epoch belongs to the previous day, so the division rounds down.
  // Truncation toward zero would give day 0.
  EXPECT_TRUE(coerce_value(Value::timestamp(-1), kDate)->identical(Value::date(-1)));
  EXPECT_TRUE(
      coerce_value(Value::timestamp(kTimestampPosInfinity), kDate)->identical(Value::date(kDatePosInfinity)));
  // Here the rounding is toward zero, unlike the date conversion above: -1.5 seconds becomes -1,
  // where rounding down would give -2.
  EXPECT_TRUE(coerce_value(Value::timestamp(-1'500'000), kInteger)->identical(Value::integer(-1)));
  EXPECT_TRUE(coerce_value(Value::time(5), kText)->identical(Value::text("00:00:00.000005")));
  EXPECT_TRUE(coerce_value(Value::json("[1]"), kText)->identical(Value::text("[1]")));
  // The integer counts seconds, and multiplying the largest one by a million overflows 64 bits.
  EXPECT_FALSE(coerce_value(Value::integer(std::numeric_limits<std::int64_t>::max()), kTimestamp));
  const Value shared = Value::array(std::vector<Value>{Value::text(std::string(30, 'x'))});
  EXPECT_TRUE(
      coerce_value(shared, kArray)->shares_payload_with(shared));  // unchanged payloads are not copied
}

// Column coercion converts more than coerce_value does, for example TEXT to INTEGER. The strict
// flag refuses conversions that would lose information, and the loose form lets some of them
// through.
TEST(CoerceChecked, StrictAndLooseColumns) {
  struct Case {
    Value from;
    DataType to;
    bool strict;
    std::optional<Value> expected;  // nullopt: TypeMismatch
  };
  // Text must be written as the plain integer: "012" is refused in both modes, "+5" and "-0" in
  // strict mode. 2^53 + 1 has no exact REAL, so it is refused, while 2^53 and the smallest
  // INTEGER, -2^63, are exact and pass. A timestamp one second past midnight becomes a DATE only
  // loosely, just as 2.5 becomes 2.
  const Case cases[] = {
      {Value::text("12"), kInteger, true, Value::integer(12)},
      {Value::text("012"), kInteger, true, std::nullopt},
      {Value::text("+5"), kInteger, true, std::nullopt},
      {Value::text("-0"), kInteger, true, std::nullopt},
      {Value::real(2.0), kInteger, true, Value::integer(2)},
      {Value::real(2.5), kInteger, true, std::nullopt},
      {Value::real(9223372036854775808.0), kInteger, true, std::nullopt},
      {Value::integer((1LL << 53) + 1), kReal, true, std::nullopt},
      {Value::integer(1LL << 53), kReal, true, Value::real(9007199254740992.0)},
      {Value::integer(std::numeric_limits<std::int64_t>::min()), kReal, true,
       Value::real(-9223372036854775808.0)},
      {Value::integer(2), kBool, true, std::nullopt},
      {Value::integer(1), kBool, true, Value::boolean(true)},
      {Value::text("1.5"), kReal, true, Value::real(1.5)},
      {Value::text("inf"), kReal, true, std::nullopt},
      {Value::timestamp(kMicrosPerDay), kDate, true, Value::date(1)},
      {Value::timestamp(kMicrosPerDay + 1'000'000), kDate, true, std::nullopt},
      {Value::timestamp(kMicrosPerDay + 1'000'000), kDate, false, Value::date(1)},
      {Value::text("012"), kInteger, false, std::nullopt},
      {Value::real(2.5), kInteger, false, Value::integer(2)},
      {vec({1, 2, 3}), DataType::vector(2), false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(debug_string(c.from) + (c.strict ? " strictly to " : " to ") + fmt_data_type(c.to));
    const auto r = coerce_checked(c.from, c.to, c.strict);
    if (!c.expected) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), SqlError::Kind::TypeMismatch);
      // text() holds the wanted type and text2() the type of the given value, in the order the
      // message prints them.
      EXPECT_EQ(r.error().text(), fmt_data_type(c.to));
      EXPECT_EQ(r.error().text2(), fmt_data_type(type_of(c.from)));
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_TRUE(r->identical(*c.expected)) << debug_string(*r);
    }
  }
  EXPECT_EQ(coerce_checked(Value::text("012"), kInteger, true).error().message(),
            "type mismatch: expected INTEGER, got TEXT");
  EXPECT_EQ(coerce_checked(vec({1, 2, 3}), DataType::vector(2), true).error().message(),
            "type mismatch: expected VECTOR(2), got VECTOR(3)");
}

// Covers a live token, no context at all, and a cancelled token. The context refers to the token,
// so the later cancel() is seen without building a new context.
TEST(EvalCast, ContextPollsTheCancellationToken) {
  CancelToken token;
  InterruptContext ctx{&token};
  EXPECT_TRUE(eval_cast(Value::text("7"), kInteger, &ctx)->identical(Value::integer(7)));
  // A long payload must come through whole while the token is live, so polling may not cut the
  // result short.
  EXPECT_TRUE(eval_cast(Value::json(std::string(20000, ' ')), kText, &ctx)
                  ->identical(Value::text(std::string(20000, ' '))));
  EXPECT_EQ(eval_cast(Value::text("x"), kInteger, nullptr).error().message(),
            "invalid value: cannot cast 'x' to INTEGER");
  // From here on each cast with this context must fail, even one with no work to do, such as a
  // NULL or a single integer. That shows the token is polled regardless of the input.
  token.cancel();
  for (const Value& v : {Value(), Value::integer(1), Value::json("[]")}) {
    const auto r = eval_cast(v, kText, &ctx);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_interrupted());
    EXPECT_EQ(r.error().message(), "storage error: the operation was cancelled");
  }
  // Without a context nothing is polled.
  EXPECT_TRUE(eval_cast(Value::integer(1), kText, nullptr)->identical(Value::text("1")));
}

// The parsers take the whole string and trim nothing: "1 " is refused here, while cast_value
// accepts " 42 ". A caller has to strip blanks first.
TEST(NumberSyntax, FloatIntegerAndBooleanWords) {
  // The magnitude 9223372036854775808 fits only with a minus sign, so the sign must take part in
  // the range check.
  EXPECT_EQ(parse_integer_syntax("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(parse_integer_syntax("9223372036854775808"));
  EXPECT_FALSE(parse_integer_syntax("+-1"));
  EXPECT_FALSE(parse_integer_syntax("1 "));
  EXPECT_EQ(parse_float_syntax("1E-2"), 0.01);
  EXPECT_TRUE(std::isnan(*parse_float_syntax("nAn")));
  // Each string breaks one rule: digits are required before an exponent and after it, hexadecimal
  // floats and digit separators are not accepted, and nothing may follow a complete number or
  // "inf".
  for (const char* bad : {"", "+", "e5", "1e", "1e+", "0x1p3", "1.2.3", "inf1", "1_0"}) {
    EXPECT_FALSE(parse_float_syntax(bad)) << bad;
  }
  EXPECT_EQ(parse_float32_syntax("0.1"), 0.1f);  // rounded once, to float
  EXPECT_EQ(float_to_integer(-2.9), -2);
  EXPECT_FALSE(parse_boolean_word("y"));
  EXPECT_FALSE(parse_boolean_word("2"));
  EXPECT_EQ(parse_boolean_word("TRUE"), true);
}

}  // namespace
}  // namespace viduvurar::sql
