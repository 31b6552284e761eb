/*
 * Pins the byte format of SQL key encoding: exact bytes, ascending order, refusal of damaged
 * input, and agreement with value comparison. Fixed tables come first, with literal hex that is
 * both the expected encoding and the input to decoding. The random tests then encode pairs of
 * values and compare the byte order of their keys with expected_key_order, a small model built on
 * compare_values, rank_value_types, compare_collated_text and total_key. A deliberate change of
 * the format therefore has to be carried into the hex tables, the ascending chain and that model
 * together.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "hex.hpp"
#include "sql/encoding/key.hpp"
#include "sql/types/compare.hpp"
#include "value_samples.hpp"

namespace viduvurar::sql {
namespace {

using testing::hex;
using testing::unhex;

constexpr double kKeyInf = std::numeric_limits<double>::infinity();

// Two hex digits per byte keep the byte order, so tests can compare these strings with EXPECT_GT
// as if they were the keys themselves.
std::string key_hex(const Value& v) {
  ByteBuffer out;
  encode_key_value(v, out);
  return hex(out);
}

// Reals are big-endian bit patterns with the sign bit flipped when positive and the whole pattern
// inverted when negative: 1.0 is 3F F0 and becomes BF F0, while -1.0 is BF F0 and becomes 40 0F
// FF. Byte comparison then ranks negatives of larger magnitude first.
TEST(KeyEncoding, ExactBytes) {
  const float one[] = {1.0f};
  struct Case {
    Value value;
    const char* bytes;
  };
  // After the kind tag, an integer has a width byte of 0x80 plus its count of magnitude bytes, or
  // minus it for negatives, whose magnitude is complemented: 256 is 82 01 00 and -256 is 7E FE FF.
  // In strings 00 terminates and an inner 00 is written 00 FF. In an array 00 FF is a NULL element
  // and a bare 00 ends the list.
  const Case cases[] = {
      {Value(), "00"},
      {Value::integer(0), "04 80"},
      {Value::integer(1), "04 81 01"},
      {Value::integer(255), "04 81 FF"},
      {Value::integer(256), "04 82 01 00"},
      {Value::integer(1000), "04 82 03 E8"},
      {Value::integer(-1), "04 7F FE"},
      {Value::integer(-2), "04 7F FD"},
      {Value::integer(-255), "04 7F 00"},
      {Value::integer(-256), "04 7E FE FF"},
      {Value::integer(std::numeric_limits<std::int64_t>::max()), "04 88 7F FF FF FF FF FF FF FF"},
      {Value::integer(std::numeric_limits<std::int64_t>::min()), "04 78 7F FF FF FF FF FF FF FF"},
      {Value::date(0), "07 80"},
      {Value::boolean(true), "03 01"},
      {Value::text(std::string_view("a\0b", 3)), "02 61 00 FF 62 00"},
      {Value::text(""), "02 00"},
      {Value::blob(""), "01 00"},
      {Value::real(0.0), "05 80 00 00 00 00 00 00 00"},
      {Value::real(-0.0), "05 7F FF FF FF FF FF FF FF"},
      {Value::real(1.0), "05 BF F0 00 00 00 00 00 00"},
      {Value::real(-1.0), "05 40 0F FF FF FF FF FF FF"},
      {Value::real(kKeyInf), "05 FF F0 00 00 00 00 00 00"},
      {Value::real(-kKeyInf), "05 00 0F FF FF FF FF FF FF"},
      {Value::interval(1, 2, 3), "09 80 00 00 01 80 00 00 02 80 00 00 00 00 00 00 03"},
      {Value::array(std::vector<Value>{Value::integer(1), Value()}), "0E 04 81 01 00 FF 00"},
      {Value::array(std::vector<Value>{}), "0E 00"},
      {Value::vector(one), "0F 01 00 FF 00 FF 00 FF 80 3F 00"},
      {Value::vector({}), "0F 00 FF 00 FF 00"},
  };
  // Both directions are held to the same literal, so an encoder and decoder that drift together
  // still fail here, which a round trip alone would miss.
  for (const Case& c : cases) {
    SCOPED_TRACE(debug_string(c.value));
    EXPECT_EQ(key_hex(c.value), c.bytes);
    const auto decoded = decode_key_value(unhex(c.bytes));
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_TRUE(decoded->value.identical(c.value)) << debug_string(decoded->value);
    // The terminator counts as used: the empty text 02 00 uses 2 bytes.
    EXPECT_EQ(decoded->used, unhex(c.bytes).size());
  }
}

// The orders the key encoding documents, as one ascending chain of keys:
// across kinds by key tag (BLOB and TEXT before BOOLEAN, every INTEGER before
// every REAL), REAL in the IEEE total order with NaNs at both ends, a text
// before its extensions.
TEST(KeyEncoding, DocumentedOrderExamples) {
  // Negating this NaN sets its sign bit. Its inverted pattern starts 00 07, below the 00 0F of
  // -infinity, which is why it opens the REAL section of the chain.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Value ascending[] = {
      Value(),
      Value::blob(""),
      Value::blob(std::string_view("\0", 1)),
      Value::text(""),
      Value::text("a"),
      Value::text(std::string_view("a\0", 2)),  // 02 61 00 < 02 61 00 FF 00
      Value::text("ab"),
      Value::text("b"),
      Value::boolean(false),
      Value::boolean(true),
      Value::integer(std::numeric_limits<std::int64_t>::min()),
      Value::integer(-256),
      Value::integer(-1),
      Value::integer(0),
      Value::integer(5),  // an INTEGER key sorts before every REAL key, 1.5 included
      Value::integer(std::numeric_limits<std::int64_t>::max()),
      Value::real(-nan),
      Value::real(-kKeyInf),
      Value::real(-1.0),
      Value::real(-0.0),
      Value::real(0.0),  // -0.0 and +0.0 are two keys
      Value::real(1.5),
      Value::real(kKeyInf),
      Value::real(nan),  // a positive NaN sorts above +infinity
      Value::time(0),
      Value::time(kTimeMax),
      Value::date(kDateNegInfinity),
      Value::date(0),
      Value::date(kDatePosInfinity),
      Value::timestamp(kTimestampNegInfinity),
      Value::timestamp(kTimestampPosInfinity),
      Value::interval(0, 40, 0),
      Value::interval(1, 0, 0),  // plain keys: months first
      Value::json(""),
      Value::jsonb(""),
      Value::tsvector(""),
      Value::tsquery(""),
      Value::array(std::vector<Value>{}),
      Value::array(std::vector<Value>{Value()}),
      Value::array(std::vector<Value>{Value::integer(1)}),
      Value::array(std::vector<Value>{Value::integer(1), Value()}),
      Value::array(std::vector<Value>{Value::integer(2)}),
      Value::vector({}),
  };
  ByteBuffer previous;
  encode_key_value(ascending[0], previous);
  // Comparing neighbours is enough, as byte order is transitive. The comparison is strict, so two
  // values that share a key fail too; a new entry must be placed strictly between its neighbours.
  for (std::size_t i = 1; i < std::size(ascending); ++i) {
    ByteBuffer key;
    encode_key_value(ascending[i], key);
    EXPECT_TRUE(std::lexicographical_compare(previous.begin(), previous.end(), key.begin(), key.end()))
        << debug_string(ascending[i - 1]) << " should sort before " << debug_string(ascending[i]);
    previous = std::move(key);
  }
}

TEST(KeyEncoding, DecodeFailures) {
  struct Case {
    const char* bytes;
    const char* message;
  };
  // The two range cases sit just past the int64 limits. 88 80 00 ... is +2^63, one above the
  // maximum, and 78 7F FF ... FE complements to a magnitude of 2^63 + 1, one beyond the minimum.
  // In the vector case the bare 00 ends the string early, leaving a count of 1 and no float bytes.
  const Case cases[] = {
      {"", "empty key data"},
      {"10", "unknown key tag: 0x10"},
      {"03", "truncated boolean"},
      {"05 00", "truncated real"},
      {"09 00", "truncated interval"},
      {"0F 01 00 FF 00 00", "truncated vector key"},
      {"02 FF 00", "invalid UTF-8 in key"},
      {"0A C0 80 00", "invalid UTF-8 in JSON key"},
      {"02 61 62", "unterminated null-escaped string"},
      {"04", "truncated integer"},
      {"04 89", "invalid integer width"},
      {"04 77", "invalid integer width"},
      {"04 83 01", "truncated positive integer"},
      {"04 79 00", "truncated negative integer"},
      {"04 88 80 00 00 00 00 00 00 00", "positive integer out of range"},
      {"04 78 7F FF FF FF FF FF FF FE", "negative integer out of range"},
      {"0E 04 89 00", "invalid integer width"},  // an element failure is the array's failure
  };
  for (const Case& c : cases) {
    const auto r = decode_key_value(unhex(c.bytes));
    ASSERT_FALSE(r.ok()) << c.bytes;
    EXPECT_EQ(r.error().kind(), SqlError::Kind::InvalidValue);
    EXPECT_EQ(r.error().message(), std::string("invalid value: ") + c.message) << c.bytes;
  }
  // Damaged nesting cannot recurse without bound.
  ByteBuffer deep;
  Value v = Value::integer(1);
  // The loop runs kMaxArrayNesting + 1 times, one level more than the limit. The encoder still
  // writes such a value; it is the decoder that refuses it.
  for (int i = 0; i <= kMaxArrayNesting; ++i) v = Value::array(std::vector<Value>{v});
  encode_key_value(v, deep);
  EXPECT_EQ(decode_key_value(deep).error().message(), "invalid value: array nesting too deep");
}

// Decoders stop at the end of their own value and leave the following bytes alone. In 61 00 01 the
// 00 is not followed by FF, so it terminates the string and used is 2. Asking for one value from
// 00 04 81 01 yields the NULL, while asking for two from 00 04 fails on the integer without a
// width byte.
TEST(KeyEncoding, EscapesAndPartialDecodes) {
  std::string scratch;
  const auto escaped = unhex("61 00 01");
  const auto a = decode_escaped_bytes(escaped, scratch);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->value, "a");
  EXPECT_EQ(a->used, 2u);
  const auto n = decode_key_values(unhex("00 04 81 01"), 1);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(n->size(), 1u);
  EXPECT_TRUE((*n)[0].is_null());
  EXPECT_FALSE(decode_key_values(unhex("00 04"), 2).ok());
  const auto i = decode_key_int(unhex("7F FE 99"));
  ASSERT_TRUE(i.ok());
  EXPECT_EQ(i->value, -1);
  EXPECT_EQ(i->used, 2u);
}

// The length of an integer form agrees with its decoding: the bytes it
// uses, or 0 for every form the decoder refuses (trailing bytes ignored).
TEST(KeyEncoding, IntegerFormLengthAgreesWithDecoding) {
  const char* forms[] = {"", "80", "80 FF", "81 01", "7F FE 99", "82 01 00", "88 7F FF FF FF FF FF FF FF",
                         "78 80 00 00 00 00 00 00 00", "89", "77", "83 01", "79 00",
                         "88 80 00 00 00 00 00 00 00", "78 7F FF FF FF FF FF FF FE", "81"};
  for (const char* f : forms) {
    const ByteBuffer bytes = unhex(f);
    const auto d = decode_key_int(bytes);
    EXPECT_EQ(key_int_form_length(bytes), d.ok() ? d->used : 0u) << f;
  }
  for (const std::int64_t v : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{255}, std::int64_t{-256},
                               std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
    ByteBuffer key;
    encode_key_value(Value::integer(v), key);
    // The form starts after the kind tag, hence the subspan: 255 encodes as 04 81 FF, a key of 3
    // bytes with a form of 2.
    EXPECT_EQ(key_int_form_length(ByteView(key).subspan(1)), key.size() - 1) << v;
  }
}

// A collation makes values equal by giving them equal key bytes, so the checks compare keys and
// not values. Rtrim drops trailing spaces but keeps a tab, and IntervalLength counts a month as 30
// days.
TEST(KeyEncoding, CollatedKeys) {
  const auto collated = [](const Value& v, Collation c) {
    ByteBuffer out;
    encode_key_value_collated(v, c, out);
    return hex(out);
  };
  EXPECT_EQ(collated(Value::text("ABC"), Collation::NoCase), collated(Value::text("abc"), Collation::NoCase));
  EXPECT_EQ(collated(Value::text("x  "), Collation::Rtrim), collated(Value::text("x"), Collation::Rtrim));
  EXPECT_NE(collated(Value::text("x\t"), Collation::Rtrim), collated(Value::text("x"), Collation::Rtrim));
  EXPECT_EQ(collated(Value::interval(1, 0, 0), Collation::IntervalLength),
            collated(Value::interval(0, 30, 0), Collation::IntervalLength));
  // 1 month sorts after 40 days as a plain key, before it under IntervalLength.
  EXPECT_GT(key_hex(Value::interval(1, 0, 0)), key_hex(Value::interval(0, 40, 0)));
  EXPECT_LT(collated(Value::interval(1, 0, 0), Collation::IntervalLength),
            collated(Value::interval(0, 40, 0), Collation::IntervalLength));
  EXPECT_EQ(collate_key_value(Value::text("AbC"), Collation::NoCase).as_text(), "abc");
  EXPECT_EQ(collate_key_value(Value::text("AbC"), Collation::Binary).as_text(), "AbC");
  const Interval max{std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max(),
                     std::numeric_limits<std::int64_t>::max()};
  EXPECT_EQ(interval_normal_form(max), max);  // the largest interval is its own normal form
}

// The kind of the non-NULL elements of an array (recursively), or Null when
// it holds none; -1 for mixed kinds, whose keys do not follow the value order.
int array_element_kind(const Value& v) {
  int kind = 0;
  for (const Value& e : v.as_array()) {
    if (e.is_null()) continue;
    const int k = e.tag() == ValueTag::Array ? 100 + array_element_kind(e) : static_cast<int>(e.tag());
    if (k == 99) return -1;
    if (kind != 0 && kind != k) return -1;
    kind = k;
  }
  return kind;
}

// The IEEE total order of doubles.
std::int64_t total_key(double d) {
  std::int64_t b = std::bit_cast<std::int64_t>(d);
  return b < 0 ? b ^ 0x7FFFFFFFFFFFFFFF : b;
}

int key_encoding_sign(std::weak_ordering o) { return o < 0 ? -1 : (o > 0 ? 1 : 0); }

// The order that the keys of a and b must have (0 when the encoding promises
// only equality), following the documented relation to compare_values.
std::optional<int> expected_key_order(const Value& a, const Value& b, Collation c) {
  const KeyTag ka = key_tag_of(a.tag()), kb = key_tag_of(b.tag());
  if (ka != kb) return ka < kb ? -1 : 1;
  switch (a.tag()) {
    case ValueTag::Real: {
      const auto x = total_key(a.as_real()), y = total_key(b.as_real());
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    case ValueTag::Interval:
      // Without IntervalLength the key holds the months, days and microseconds in turn, so 1 month
      // sorts after 40 days; by length it is 30 days and sorts before.
      return key_encoding_sign(c == Collation::IntervalLength ? compare_values(a, b) : rank_value_types(a, b));
    // Vector keys carry little-endian bytes, as in 80 3F at the end of 1.0, so their byte order
    // does not follow the numbers.
    case ValueTag::Vector: return std::nullopt;
    case ValueTag::Array: {
      const int x = array_element_kind(a), y = array_element_kind(b);
      // Kind 0 is compatible with the others: an empty or all-NULL array can be ordered against an
      // array of integers or of texts.
      if (x < 0 || y < 0 || (x != 0 && y != 0 && x != y)) return std::nullopt;
      return key_encoding_sign(compare_values(a, b));
    }
    case ValueTag::Text: return key_encoding_sign(compare_collated_text(c, a.as_text(), b.as_text()));
    default: return key_encoding_sign(compare_values(a, b));
  }
}

TEST(KeyEncoding, RandomValuesRoundTripAndKeysOrderLikeValues) {
  testing::ValueGen gen(42);
  constexpr Collation kCollations[] = {Collation::Binary, Collation::NoCase, Collation::Rtrim,
                                       Collation::IntervalLength};
  int checked = 0;
  for (int i = 0; i < 20000; ++i) {
    const Value a = gen.any();
    // Half of the pairs share a kind, since two free picks would mostly differ in their key tag
    // and never reach the payload comparison.
    const Value b = gen.pick(2) ? gen.of(a.tag()) : gen.any();
    ByteBuffer ka, kb;
    encode_key_value(a, ka);
    const auto back = decode_key_value(ka);
    ASSERT_TRUE(back.ok()) << debug_string(a) << ": " << back.error().message();
    ASSERT_TRUE(back->value.identical(a)) << debug_string(a) << " came back as " << debug_string(back->value);
    ASSERT_EQ(back->used, ka.size());

    const Collation c = kCollations[gen.pick(4)];
    // The buffer still holds the plain key of the round trip check; the comparison below needs the
    // collated key.
    ka.clear();
    encode_key_value_collated(a, c, ka);
    encode_key_value_collated(b, c, kb);
    // A composite key: the order of the first parts decides, then the second.
    ka.push_back(0x04), kb.push_back(0x04);
    // The appended 0x04 stands for the tag of a next part and shows that a key's end cannot
    // disturb the order. For the texts "a" and "a" plus a zero byte, 61 00 04 meets 61 00 FF, so
    // the shorter one still sorts first.
    const int order =
        ka == kb ? 0 : (std::lexicographical_compare(ka.begin(), ka.end(), kb.begin(), kb.end()) ? -1 : 1);
    const auto expected = expected_key_order(a, b, c);
    if (!expected) {
      // Vectors still promise equality: keys match exactly when the values are identical. Arrays
      // without an expected order are skipped.
      if (a.tag() == ValueTag::Vector) {
        EXPECT_EQ(order == 0, a.identical(b));
      }
      continue;
    }
    ++checked;
    EXPECT_EQ(order, *expected) << debug_string(a) << " vs " << debug_string(b) << " under "
                                << debug_string(c);
  }
  // Guards against a generator or model change that would let most pairs take the skip above and
  // leave the test passing on little.
  EXPECT_GT(checked, 15000);
}

TEST(KeyEncoding, IntervalNormalFormOrdersByLength) {
  testing::ValueGen gen(9);
  for (int i = 0; i < 20000; ++i) {
    const Value a = Value::interval(gen.any_interval()), b = Value::interval(gen.any_interval());
    const Interval na = interval_normal_form(a.as_interval()), nb = interval_normal_form(b.as_interval());
    // Same length as the original, and the field order of normal forms is the order of lengths.
    EXPECT_EQ(key_encoding_sign(compare_values(a, Value::interval(na))), 0);
    // rank_value_types compares field by field, as the plain key does, so agreement with
    // compare_values shows that keys built from normal forms sort by length.
    EXPECT_EQ(key_encoding_sign(rank_value_types(Value::interval(na), Value::interval(nb))), key_encoding_sign(compare_values(a, b)))
        << debug_string(a) << " vs " << debug_string(b);
  }
}

}  // namespace
}  // namespace viduvurar::sql
