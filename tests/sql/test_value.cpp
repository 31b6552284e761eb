/*
 * Checks what Value and DataType hold, when copies share storage, and how both are written out as
 * text. The value tests build through the static constructors and read back through the matching
 * accessor, so a constructor and its accessor are checked as a pair. The naming and debug tests
 * run over tables of input and expected text. Tests share no state, and each can run alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sql/types/debug_text.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::sql {
namespace {

TEST(Value, PlainKindsKeepTheirBits) {
  EXPECT_EQ(Value::integer(-5).as_int(), -5);
  // The expected number is 24 × 60 × 60 × 1,000,000, one day in microseconds, so the largest time
  // is 24:00:00 itself and not the last microsecond before it.
  EXPECT_EQ(Value::time(kTimeMax).as_time(), 86'400'000'000);
  EXPECT_EQ(Value::date(kDateNegInfinity).as_date(), kDateNegInfinity);
  EXPECT_EQ(Value::timestamp(kTimestampPosInfinity).as_timestamp(), kTimestampPosInfinity);
  EXPECT_TRUE(Value::boolean(true).as_bool());
  EXPECT_EQ(Value::interval(1, 0, 0).as_interval(), (Interval{1, 0, 0}));
  EXPECT_FALSE(
      Value::interval(1, 0, 0).identical(Value::interval(0, 30, 0)));  // field by field, not by length
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN compares unequal even to itself, so an equality check would fail here on a correct value.
  EXPECT_TRUE(std::isnan(Value::real(nan).as_real()));
  // -0.0 == 0.0 holds in floating-point comparison, so only the sign bit shows that the negative
  // zero was kept.
  EXPECT_TRUE(std::signbit(Value::real(-0.0).as_real()));
  EXPECT_FALSE(Value::real(-0.0).identical(Value::real(0.0)));
}

TEST(Value, ShortBytesAreInlineAndLongOnesSharedOnCopy) {
  // The lengths sit on both sides of the inline limit: 24 bytes still fit inside the value, 25
  // move to a payload that copies share.
  const std::string short_text(24, 'a'), long_text(25, 'b');
  const Value s = Value::text(short_text);
  const Value s2 = s;
  EXPECT_FALSE(s.shares_payload_with(s2));  // inline: nothing to share
  EXPECT_EQ(s2.as_text(), short_text);

  Value l = Value::json(long_text);
  Value l2 = l;
  EXPECT_TRUE(l.shares_payload_with(l2));
  l = Value::null();  // dropping the first copy leaves the second intact
  EXPECT_EQ(l2.as_text(), long_text);
  EXPECT_EQ(l2.tag(), ValueTag::Json);

  const Value json = Value::json(R"({ "b" : 1,"a":2 })");  // kept byte for byte
  EXPECT_EQ(json.as_text(), R"({ "b" : 1,"a":2 })");
}

TEST(Value, ArraysAndVectorsShareTheirPayload) {
  // The 40-byte text is over the inline limit, so the array holds an element with a payload of its
  // own.
  Value arr = Value::array(std::vector<Value>{Value::integer(1), Value::text(std::string(40, 'x')), Value()});
  Value copy = arr;
  EXPECT_TRUE(copy.shares_payload_with(arr));
  // From here the copy is the payload's only holder, so the reads below fail if dropping the
  // source released it.
  arr = Value();
  ASSERT_EQ(copy.as_array().size(), 3u);
  EXPECT_EQ(copy.as_array()[1].as_text(), std::string(40, 'x'));
  EXPECT_TRUE(copy.as_array()[2].is_null());

  const float f[] = {1.0f, 2.5f};
  Value vec = Value::vector(f);
  Value vcopy = std::move(vec);
  EXPECT_TRUE(vec.is_null());  // NOLINT moved-from value is NULL
  EXPECT_EQ(vcopy.as_vector()[1], 2.5f);
  // Empty containers are real values that read back with no elements; they do not turn into NULL.
  EXPECT_TRUE(Value::array(std::vector<Value>{}).as_array().empty());
  EXPECT_TRUE(Value::vector({}).as_vector().empty());
}

TEST(DataType, DisplayAndDebugNames) {
  struct Case {
    DataType type;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {DataType::of(ValueTag::Null), "NULL", "Null"},
      {DataType::of(ValueTag::Integer), "INTEGER", "Integer"},
      {DataType::of(ValueTag::TsVector), "TSVECTOR", "TsVector"},
      {DataType::of(ValueTag::Array), "ARRAY", "Array"},
      {DataType::vector(0), "VECTOR(0)", "Vector { dim: 0 }"},
      {DataType::vector(65535), "VECTOR(65535)", "Vector { dim: 65535 }"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fmt_data_type(c.type), c.display);
    EXPECT_EQ(debug_string(c.type), c.debug);
  }
  const float f[] = {1, 2, 3};
  // The dimension comes from the element count: three floats give VECTOR(3), which is a different
  // type from VECTOR(4).
  EXPECT_EQ(type_of(Value::vector(f)), DataType::vector(3));
  EXPECT_NE(DataType::vector(3), DataType::vector(4));
  EXPECT_EQ(debug_string(Collation::NoCase), "NoCase");
}

TEST(Value, DebugForms) {
  const float f[] = {1.0f, -0.5f};
  struct Case {
    Value value;
    const char* debug;
  };
  // A whole real keeps its ".0", so it can't be mistaken for an integer, and blob bytes print as
  // unsigned decimals (0xff is 255).
  const Case cases[] = {
      {Value(), "Null"},
      {Value::integer(-5), "Integer(-5)"},
      {Value::real(2.0), "Real(2.0)"},
      {Value::real(0.1), "Real(0.1)"},
      {Value::boolean(false), "Boolean(false)"},
      {Value::interval(1, 2, 0), "Interval { months: 1, days: 2, micros: 0 }"},
      {Value::text("a\"b\\"), R"(Text("a\"b\\"))"},
      {Value::blob(std::string_view("\x01\xff", 2)), "Blob([1, 255])"},
      {Value::vector(f), "Vector([1.0, -0.5])"},
      {Value::array(std::vector<Value>{Value::integer(1), Value()}), "Array([Integer(1), Null])"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_string(c.value), c.debug);
}

TEST(DebugText, EscapesControlsUnprintablesAndCombiningMarks) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"it's", R"("it's")"},
      {"\t\r\n", R"("\t\r\n")"},
      {"\x01", R"("\u{1}")"},
      {"e\xCC\x81", R"("e\u{301}")"},                        // combining acute accent
      {"\xE2\x80\x8B", R"("\u{200b}")"},                     // zero-width space (format character)
      {"\xC3\xA9\xE6\x97\xA5", "\"\xC3\xA9\xE6\x97\xA5\""},  // printable letters stay as they are
      {"\xC2\xA0", R"("\u{a0}")"},                           // no-break space is a separator
      {"\xFF", R"("\u{fffd}")"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_string(std::string_view(c.in)), c.out) << c.in;
  // This case stays out of the table because a view made from a C string ends at the first NUL;
  // the explicit length 3 keeps the "b".
  EXPECT_EQ(debug_string(std::string_view("a\0b", 3)), R"("a\0b")");
}

}  // namespace
}  // namespace viduvurar::sql
