// The scalar-function dispatcher and the functions it computes itself.
#include <set>
#include <thread>

#include "eval_test_util.hpp"
#include "sql/eval/builtin_functions.hpp"
#include "sql/eval/function_names.hpp"

namespace viduvurar::eval::testing {

// Arguments are evaluated before the name is looked up, so FOO(1/0) reports the division. The
// count is checked per function: MIN needs two arguments, while LEAST accepts one. NULL usually
// gives Null, but TYPEOF describes it, and a precision argument refuses it as a type error.
TEST(EvalFunctions, DispatchCountAndNullRules) {
  // CURRENT_TIME shows the order of the checks on a precision: first its type, then the range 0 to
  // 6. Both -1 and 7 fall just outside that range.
  expect_cases({
      {"FOO(1)", "ERROR: unsupported: scalar function: FOO"},
      {"FOO(1/0)", "ERROR: division by zero"},  // arguments are evaluated first
      {"ABS()", "ERROR: invalid value: ABS requires 1 argument(s), got 0"},
      {"ABS(1, 2)", "ERROR: invalid value: ABS requires 1 argument(s), got 2"},
      {"MIN(5)", "ERROR: invalid value: MIN requires at least 2 argument(s), got 1"},
      {"LEAST(5)", "Integer(5)"},
      {"SUBSTR('abc')", "ERROR: invalid value: SUBSTR requires 2 or 3 arguments"},
      {"LTRIM('a', 'b', 'c')", "ERROR: invalid value: LTRIM requires 1 or 2 arguments"},
      {"ROUND()", "ERROR: invalid value: ROUND requires 1 or 2 arguments"},
      {"STATEMENT_TIMESTAMP(1)", "ERROR: invalid value: STATEMENT_TIMESTAMP requires 0 argument(s), got 1"},
      {"CURRENT_TIME(7)", "ERROR: invalid value: precision 7 must be between 0 and 6"},
      {"CURRENT_TIME(-1)", "ERROR: invalid value: precision -1 must be between 0 and 6"},
      {"CURRENT_TIME('3')", "ERROR: type mismatch: expected INTEGER precision, got TEXT"},
      {"CURRENT_TIME(NULL)", "ERROR: type mismatch: expected INTEGER precision, got NULL"},
      {"LOCALTIME(1, 2)", "ERROR: invalid value: LOCALTIME requires zero or one argument, got 2"},
      {"STRFTIME('%Y')", "ERROR: invalid value: STRFTIME requires format + value"},
      {"MAKE_INTERVAL(1, 2, 3, 4, 5, 6, 7, 8)",
       "ERROR: invalid value: MAKE_INTERVAL accepts at most 7 arguments"},
      {"DATE_PART(1, 2)", "ERROR: type mismatch: expected TEXT field name, got INTEGER"},
      {"ABS(NULL)", "Null"},
      {"ABS('x')", "ERROR: type mismatch: expected numeric, got TEXT"},
      {"TYPEOF(NULL)", "Text(\"null\")"},
      {"CONCAT()", "Text(\"\")"},
      {"TO_TSVECTOR('simple', 'a', 'b')", "ERROR: invalid value: to_tsvector requires 1 or 2 arguments"},
      {"TO_TSVECTOR(NULL)", "Null"},
      {"TO_TSVECTOR(1)", "ERROR: type mismatch: expected TEXT, got INTEGER"},
      {"TO_TSVECTOR('klingon', 'a')", "ERROR: unsupported: unknown text search configuration: klingon"},
      // Functions whose library is not built yet say so.
      {"NOW(1)", "ERROR: invalid value: NOW requires 0 argument(s), got 1"},
      {"JSON_VALID('{}')", "Boolean(true)"},
      {"JSON_VALUE(CAST('{}' AS JSONB), '$')", "Text(\"{}\")"},
  });
}

// Positions start at 1, and negative ones count back from the end. They are counted in characters,
// so SUBSTR('héllo', 2, 2) is "él" although é takes two bytes.
TEST(EvalFunctions, Substr) {
  // A start outside the text still uses up length. Position 0 lies just before the first
  // character, so length 2 from there leaves only "h"; from -7, the positions -7 and -6 are empty
  // and -5 is "h". A negative length takes the characters before the start: 3 with -2 gives "he".
  // The smallest integer with the largest length covers positions up to -2, which gives "hell" and
  // would go wrong if the sum overflowed.
  expect_cases({
      {"SUBSTR('hello', 2, 3)", "Text(\"ell\")"},
      {"SUBSTR('hello', -3)", "Text(\"llo\")"},
      {"SUBSTR('hello', 0, 2)", "Text(\"h\")"},
      {"SUBSTR('hello', 3, -2)", "Text(\"he\")"},
      {"SUBSTR('hello', -7, 3)", "Text(\"h\")"},
      {"SUBSTR('hello', -7, -1)", "Text(\"\")"},
      {"SUBSTR('hello', 9)", "Text(\"\")"},
      {"SUBSTR('hello', 2, 0)", "Text(\"\")"},
      {"SUBSTR('x', 1, -9223372036854775807 - 1)", "Text(\"\")"},
      {"SUBSTR('hello', 9223372036854775807)", "Text(\"\")"},
      {"SUBSTR('hello', -9223372036854775807 - 1, 9223372036854775807)", "Text(\"hell\")"},
      {"SUBSTR('héllo', 2, 2)", "Text(\"él\")"},
      {"SUBSTR('abc', '1')", "ERROR: type mismatch: expected INTEGER, got TEXT"},
      {"SUBSTR(12345, 2, 2)", "Text(\"23\")"},
      {"LEAST(5)", "Integer(5)"},
  });
}

// Results at the edges of the integer range: ABS of the smallest integer has no positive
// counterpart and is an error, while CEIL(1e300) is held at the largest integer.
TEST(EvalFunctions, Numeric) {
  // ROUND takes halves away from zero. Adding 0.5 and taking the floor would turn
  // 0.49999999999999994 into 1, since that sum rounds up to 1.0. 1.005 is stored slightly below
  // its decimal value, so two digits give 1.0. The digit count 4294967297 is 2^32 + 1; cut to 32
  // bits it would mean one digit and give 1234.6. For the equal values 1 and 1.0, MAX, GREATEST
  // and LEAST keep the first and MIN returns the second.
  expect_cases({
      {"ABS(-9223372036854775807 - 1)", "ERROR: integer overflow"},
      {"ABS(-9223372036854775807)", "Integer(9223372036854775807)"},
      {"ABS(-0.0)", "Real(0.0)"},
      {"CEIL(2.1)", "Integer(3)"},
      {"FLOOR(-2.1)", "Integer(-3)"},
      {"CEIL(1e300)", "Integer(9223372036854775807)"},
      {"CEILING(7)", "Integer(7)"},
      {"ROUND(2.5)", "Real(3.0)"},
      {"ROUND(-2.5)", "Real(-3.0)"},
      {"ROUND(0.49999999999999994)", "Real(0.0)"},
      {"ROUND(1234.5678, -2)", "Real(1200.0)"},
      {"ROUND(1.005, 2)", "Real(1.0)"},
      {"ROUND(5)", "Real(5.0)"},
      // Scaling past the range of REAL: the value as it is, or zero.
      {"ROUND(1.5, 400)", "Real(1.5)"},
      {"ROUND(1.5, 2147483647)", "Real(1.5)"},
      {"ROUND(1.5, 9223372036854775807)", "Real(1.5)"},
      {"ROUND(1e300, 20)", "Real(1e+300)"},
      {"ROUND(1.5, -400)", "Real(0.0)"},
      {"ROUND(-1.5, -9223372036854775807)", "Real(-0.0)"},
      {"ROUND(1234.5678, 4294967297)", "Real(1234.5678)"},
      {"ROUND(1.5, NULL)", "Null"},
      {"ROUND(1.5, '1')", "ERROR: type mismatch: expected INTEGER, got TEXT"},
      {"ROUND('x', NULL)", "ERROR: type mismatch: expected numeric, got TEXT"},
      {"SIGN(-0.0)", "Integer(0)"},
      {"SIGN(-5)", "Integer(-1)"},
      {"SQRT(-1)", "Null"},
      {"SQRT(4)", "Real(2.0)"},
      {"MAX(1, 1.0)", "Integer(1)"},
      {"MIN(1, 1.0)", "Real(1.0)"},
      {"GREATEST(1, 1.0)", "Integer(1)"},
      {"LEAST(1, 1.0)", "Integer(1)"},
      {"MAX(1, NULL)", "Null"},
      {"GREATEST(1, NULL)", "Integer(1)"},
      {"GREATEST(NULL, NULL)", "Null"},
      {"LEAST(3, 'a', 2)", "Integer(2)"},
  });
}

// Case mapping covers ASCII letters only, so ß is left as it is. LENGTH and INSTR count
// characters, while HEX shows the UTF-8 bytes: é appears as C3A9.
TEST(EvalFunctions, Strings) {
  // REPLACE scans from the left and continues after each match, so 'aaa' gives "ba". An empty
  // search text matches around each character. In 'abcdefgé' the last character occupies bytes 8
  // and 9 and so straddles an eight-byte edge. Numbers are turned into text first, which lets
  // TRIM(12300, '0') return "123".
  expect_cases({
      {"UPPER('straße')", "Text(\"STRAßE\")"},
      {"LOWER(TRUE)", "Text(\"true\")"},
      {"LENGTH(123)", "Integer(3)"},
      {"LENGTH('héllo')", "Integer(5)"},
      // Characters counted by words and a tail: multi-byte characters across
      // word edges, at both ends, and in the tail.
      {"LENGTH('')", "Integer(0)"},
      {"LENGTH('abcdefgh')", "Integer(8)"},
      {"LENGTH('abcdefgé')", "Integer(8)"},
      {"LENGTH('éééééééééé')", "Integer(10)"},
      {"LENGTH('a😀b😀c😀d😀e😀')", "Integer(10)"},
      {"LENGTH('€abcdefghijklmno€')", "Integer(17)"},
      {"LENGTH('😀😀😀😀😀😀😀😀😀')", "Integer(9)"},
      {"HEX('aé')", "Text(\"61C3A9\")"},
      {"TRIM('  x  ')", "Text(\"x\")"},
      {"TRIM('xxhixx', 'x')", "Text(\"hi\")"},
      {"LTRIM('ééa', 'é')", "Text(\"a\")"},
      {"RTRIM('aéé', 'é')", "Text(\"a\")"},
      {"TRIM(12300, '0')", "Text(\"123\")"},
      {"TRIM('x', NULL)", "Null"},
      {"INSTR('héllo', 'l')", "Integer(3)"},
      {"INSTR('abc', '')", "Integer(1)"},
      {"INSTR('abc', 'z')", "Integer(0)"},
      {"REPLACE('aaa', 'aa', 'b')", "Text(\"ba\")"},
      {"REPLACE('ab', '', '-')", "Text(\"-a-b-\")"},
      {"REPLACE('aXbX', 'X', 'Y')", "Text(\"aYbY\")"},
      {"CONCAT('a', NULL, 1)", "Text(\"a1\")"},
      {"TYPEOF(1.0)", "Text(\"real\")"},
      {"TYPEOF(CAST('[1]' AS VECTOR(1)))", "Text(\"vector\")"},
  });
}

TEST(EvalFunctions, TrimRemovesOnlySpacesByDefault) {
  // The characters under test are bound as parameters. Tab, newline and the no-break space U+00A0
  // must survive, while the ordinary spaces at the ends are removed.
  const std::vector<sql::Value> params = {sql::Value::text("\t x \n"), sql::Value::text(" \u00a0x ")};
  RowContext row;
  row.params = params;
  expect_cases({{"TRIM($1)", "Text(\"\\t x \\n\")"}, {"TRIM($2)", "Text(\"\\u{a0}x\")"}}, row);
}

// A blob is measured and cut in bytes, with no UTF-8 decoding: the last byte, 0xC3, would begin a
// two-byte character in text, yet here it counts as one unit.
TEST(EvalFunctions, BlobsCountBytes) {
  ColumnScope scope;
  scope.add_column("b", sql::Collation::Binary);
  scope.add_column("e", sql::Collation::Binary);
  // The length 4 is given explicitly because the data begins with a zero byte; without it, the
  // string_view would end there and be empty.
  const std::vector<sql::Value> row = {sql::Value::blob(std::string_view("\x00\x01\x02\xC3", 4)),
                                       sql::Value::blob(std::string_view())};
  RowContext ctx;
  ctx.scope = &scope;
  ctx.row = row;
  // Names are resolved to a position in the scope and then read from the row, so the values must
  // stand in the same order as the add_column calls.
  expect_cases(
      {
          {"SUBSTRING(b, 2, 2)", "Blob([1, 2])"},
          {"SUBSTR(b, -1)", "Blob([195])"},
          {"LENGTH(b)", "Integer(4)"},
          {"HEX(b)", "Text(\"000102C3\")"},
          {"HEX(e)", "Text(\"\")"},
          {"TYPEOF(b)", "Text(\"blob\")"},
      },
      ctx);
}

TEST(EvalFunctions, EveryListedNameIsRecognisedExactly) {
  // Casting each integer works only while the enumerators run without gaps from 0 and TS_RANK_CD
  // is the last. A function added after it would not be covered by this loop.
  for (int i = 0; i <= static_cast<int>(ScalarFunction::TS_RANK_CD); ++i) {
    const auto f = static_cast<ScalarFunction>(i);
    const std::string_view name = scalar_function_name(f);
    EXPECT_EQ(recognise_scalar_function(name), f) << name;
    std::string lower(name);
    // Adding 32 lowers an ASCII capital, so this expects names to begin with one. A single
    // lowercase letter must be enough for a miss, which means callers have to pass names in
    // capitals.
    lower[0] = static_cast<char>(lower[0] + 32);
    EXPECT_EQ(recognise_scalar_function(lower), std::nullopt) << lower;
  }
  EXPECT_EQ(recognise_scalar_function(""), std::nullopt);
  EXPECT_EQ(recognise_scalar_function(std::string(200, 'A')), std::nullopt);
}

// An independent SipHash-1-3 (the reference algorithm) to check the seed function.
std::uint64_t reference_siphash13(std::uint64_t a, std::uint64_t b) {
  // The amount must be between 1 and 63, since shifting a 64-bit value by 64 is undefined.
  auto rotl = [](std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); };
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;
  // Works on the four state words by reference. The statements depend on one another, so their
  // order is part of the algorithm.
  auto round = [&] {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  };
  // Each input word is mixed into v3 before the round and into v0 after it. One round per word is
  // the 1 in SipHash-1-3.
  for (std::uint64_t m : {a, b}) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The closing block holds the message length in its top byte. Two 64-bit words make 16 bytes,
  // which leaves no remaining bytes to add.
  const std::uint64_t last = 16ULL << 56;
  v3 ^= last;
  round();
  v0 ^= last;
  // This change to v2 separates the finish from the message rounds; the three rounds that follow
  // are the 3 in the name.
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

TEST(EvalFunctions, RandomSeedAndSequence) {
  // The words differ in two of the pairs, so an implementation that swapped them would not match
  // the reference.
  const std::pair<std::uint64_t, std::uint64_t> inputs[] = {{0, 0}, {1, 2}, {0x0123456789abcdefULL, ~0ULL}};
  for (const auto& [a, b] : inputs) EXPECT_EQ(siphash13_two_words(a, b), reference_siphash13(a, b)) << a;
  std::set<std::int64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::int64_t v = random_int64();
    // The smallest integer must not appear, because ABS(RANDOM()) would then fail with an integer
    // overflow.
    EXPECT_NE(v, INT64_MIN);
    seen.insert(v);
  }
  // A repeat among 1000 evenly spread 64-bit values is so unlikely that one would point to a
  // broken generator rather than to chance.
  EXPECT_EQ(seen.size(), 1000u);
  std::int64_t other = 0;
  // The new thread writes to a local variable by reference, so join must come before the value is
  // read. If both threads started from the same seed, this first value would already be in the
  // set.
  std::thread t([&] { other = random_int64(); });
  t.join();
  EXPECT_EQ(seen.count(other), 0u);
  EXPECT_EQ(eval_sql("TYPEOF(RANDOM())"), "Text(\"integer\")");
}

}  // namespace viduvurar::eval::testing
