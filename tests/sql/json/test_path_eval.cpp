/*
 * Feeds JSON documents and jsonpath text to the parsers and the evaluator, and compares the
 * rendered items or error messages with expected text. The table-driven evaluation tests go
 * through run, which parses both inputs, sets the options, cross-checks reading JSONB in place
 * against the decoded document and returns one string, so a row can expect either a result or an
 * error. The two cancellation tests call the evaluator directly, because they need an interrupt
 * context and the kind of the error. The two footprint tests cover which root members a path
 * reads, and whether decoding those members alone gives the same answer as decoding the whole
 * document.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "sql/json/parse.hpp"
#include "sql/json/path_eval.hpp"
#include "sql/json/path_numeric.hpp"
#include "sql/json/path_parser.hpp"
#include "path_test_util.hpp"
#include "sql/json/render.hpp"

namespace viduvurar::sql {
namespace {

// The items as a compact JSON array, or "ERR <message>".
std::string run(std::string_view doc, std::string_view path, bool first = false, std::string_view vars = {}) {
  auto d = parse_json(doc);
  EXPECT_TRUE(d) << doc;
  auto p = parse_json_path(path);
  EXPECT_TRUE(p) << path;
  // EXPECT_TRUE records a failure but lets the function go on, so this return keeps a failed parse
  // from being used below. No table expects "?", so the caller's comparison fails as well.
  if (!d || !p) return "?";
  // opts.vars points at v, so v is declared outside the if: both the in-place comparison and the
  // final run read it after that block ends. With an empty vars argument the pointer keeps its
  // default, and a path naming $x gets the "could not find jsonpath variable" error.
  JsonValue v;
  PathRunOptions opts;
  opts.first_item = first;
  if (!vars.empty()) {
    v = parse_json(vars).value();
    opts.vars = &v;
  }
  // Every case also checks the JSONB form read in place against it decoded.
  const testing::InPlaceComparison cmp = testing::compare_in_place(d.value(), p.value(), opts);
  // The two texts are compared only when cmp.ok is set. Otherwise the decoded result returned
  // below is still checked by the caller against its own expected text.
  if (cmp.ok) {
    EXPECT_EQ(cmp.in_place, cmp.decoded) << doc << " " << path;
  }
  return testing::path_items_text(run_json_path(p.value(), d.value(), opts));
}

// The views refer to string literals, which outlive the tables. A row built from a temporary
// std::string would dangle once its initializer ended.
struct Case {
  std::string_view doc, path, want;
};

// Lax mode forgives a mismatch between path and document where strict mode reports it. `$[1 to
// 10]` over three elements is clipped to indexes 1 and 2 and gives [2,3], while strict calls it
// out of bounds; `$[*]` on the scalar 5 treats it as a one-element array, while strict refuses.
TEST(JsonPathEval, AccessorsInBothModes) {
  // Subscripts are numbers cut to an integer, so 1.9 becomes index 1 and picks 2 from [1,2,3].
  // 2147483648 is one more than a signed 32-bit integer holds and is an error even in lax mode,
  // unlike an index merely past the end. A reversed range is empty, and a repeated subscript
  // repeats its element.
  const Case cases[] = {
      {R"([{"a":1},{"a":2}])", "$.a", "[1,2]"},
      {R"([{"a":1},{"b":2}])", "$.a", "[]"},
      {R"({"b":1})", "strict $.a", "ERR JSON object does not contain key \"a\""},
      {"5", "$[*]", "[5]"},
      {"5", "strict $[*]", "ERR jsonpath wildcard array accessor can only be applied to an array"},
      {"5", "$[0]", "[5]"},
      {"5", "$[1]", "[]"},
      {"5", "strict $[0]", "ERR jsonpath array accessor can only be applied to an array"},
      {"[1,2,3]", "$[last]", "[3]"},
      {"[]", "strict $[last]", "ERR jsonpath array subscript is out of bounds"},
      {"[1,2,3]", "$[1.9]", "[2]"},
      {"[1,2,3]", "$[2147483648]", "ERR jsonpath array subscript is out of integer range"},
      {"[1,2,3]", "$[\"a\"]", "ERR jsonpath array subscript is not a single numeric value"},
      {"[1,2,3]", "$[1 to 10]", "[2,3]"},
      {"[1,2,3]", "strict $[1 to 10]", "ERR jsonpath array subscript is out of bounds"},
      {"[1,2,3]", "$[2 to 1]", "[]"},
      {"[1,2,3]", "$[0, 0]", "[1,1]"},
      {R"({"a":{"b":1},"c":2})", "$.**", R"([{"a":{"b":1},"c":2},{"b":1},2,1])"},
      {R"({"a":{"b":1},"c":2})", "$.**{1}", R"([{"b":1},2])"},
      {R"({"a":{"b":1},"c":2})", "$.**{last}", "[1]"},
      {R"([1,{"a":2}])", "$.**", R"([1,{"a":2},2])"},
      {R"([1,{"a":2}])", "strict $.**", R"([[1,{"a":2}]])"},
      {R"({"b":2,"a":1})", "$.*", "[1,2]"},
      {"{}", "$x", "ERR could not find jsonpath variable \"x\""},
      {"{}", "$x.a", "[7]"},
  };
  for (const Case& c : cases) {
    // Only the `$x.a` row gets variables, so the `$x` row exercises the missing-variable error.
    // The string is a local of the loop body because run takes a view of it.
    std::string vars = c.path == "$x.a" ? R"({"x":{"a":7}})" : "";
    EXPECT_EQ(run(c.doc, c.path, false, vars), c.want) << c.doc << " " << c.path;
  }
}

// Predicates have three outcomes, and unknown is rendered as null. Comparing the string "1" with
// the number 1 is unknown, so as a bare predicate it yields [null], but inside a filter the item
// is dropped and the result is []. A missing member in lax mode gives nothing to compare, hence
// false; in strict mode it is an error inside the predicate, hence unknown.
TEST(JsonPathEval, PredicatesAndFilters) {
  // Numbers compare as exact decimals: 0.1 + 0.2 equals 0.3, and 12345678901234567890 differs from
  // the number one above it, although a double would round both to the same value. Strings compare
  // by character code and not by dictionary order, so "B" (66) sorts before "a" (97).
  const Case cases[] = {
      {R"({"a":1})", "$.a == 1", "[true]"},
      {R"({"a":"1"})", "$.a == 1", "[null]"},
      {R"({"a":"1"})", "$ ? (@.a == 1)", "[]"},
      {"{}", "$.a == $.b", "[false]"},
      {"{}", "strict $.a == $.b", "[null]"},
      {"{}", "null == null", "[true]"},
      {"{}", "null != 1", "[true]"},
      {"{}", "null < 1", "[false]"},
      {R"({"a":[1,2]})", "$.a > 1", "[null]"},
      {"{}", R"("abc" < "abd")", "[true]"},
      {"{}", R"("B" < "a")", "[true]"},
      {"{}", "1.0 == 1", "[true]"},
      {"{}", "0.1 + 0.2 == 0.3", "[true]"},
      {"[1,2,3]", "$ ? (@ > 1)", "[2,3]"},
      {"[1,2,3]", "strict $ ? (@ > 1)", "[]"},
      {R"([1,"x"])", "$[*] ? (@ == 1)", "[1]"},
      {"{}", "exists($.x)", "[false]"},
      {"{}", "exists($v)", "ERR could not find jsonpath variable \"v\""},
      {"{}", "1 == 2 && exists($v)", "ERR could not find jsonpath variable \"v\""},
      {R"({"s":"abc"})", R"($.s starts with "ab")", "[true]"},
      {R"({"s":5})", R"($.s starts with "ab")", "[null]"},
      {"{}", "(1 == 1) is unknown", "[false]"},
      {"{}", "!(1 == 2)", "[true]"},
      {R"({"a":12345678901234567890})", "$.a == 12345678901234567891", "[false]"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.doc, c.path), c.want) << c.doc << " " << c.path;
}

// The expected texts fix the number of decimals as well as the value. A product adds the scales of
// its operands, so 2 * 3.00 is 6.00; a difference keeps the larger scale, so 1.5 - 1.50 is 0.00. A
// remainder takes the sign of the dividend: -7 is 3 * -2 - 1, giving -1, while 7 % -3 gives 1.
TEST(JsonPathEval, Arithmetic) {
  // In lax mode a binary operator unwraps an array operand but then needs exactly one number: [5]
  // + 1 is 6, and [5,6] + 1 is an error. Unary minus instead maps over the unwrapped elements, so
  // -[1,2] gives two items.
  const Case cases[] = {
      {"{}", "1 / 3", "[0.33333333333333333333]"},
      {"{}", "2 / 3", "[0.66666666666666666667]"},
      {"{}", "10 / 4", "[2.5000000000000000]"},
      {"{}", "1.5 + 1", "[2.5]"},
      {"{}", "2 * 3.00", "[6.00]"},
      {"{}", "1.5 - 1.50", "[0.00]"},
      {"{}", "-7 % 3", "[-1]"},
      {"{}", "7 % -3", "[1]"},
      {"{}", "8 - 2 - 1", "[5]"},
      {"{}", "1 / 0", "ERR division by zero"},
      {"{}", "1 % 0", "ERR division by zero"},
      {R"({"a":[1,2]})", "-$.a", "[-1,-2]"},
      {R"({"a":[1,2]})", "strict -$.a", "ERR operand of unary jsonpath operator - is not a numeric value"},
      {"{}", "-(0)", "[0]"},
      {R"({"a":1e2})", "-$.a", "[-100]"},
      {R"({"a":[5]})", "$.a + 1", "[6]"},
      {R"({"a":[5,6]})", "$.a + 1", "ERR left operand of jsonpath operator + is not a single numeric value"},
      {"{}", R"(1 + "a")", "ERR right operand of jsonpath operator + is not a single numeric value"},
      {"{}", R"("a" % 1)", "ERR left operand of jsonpath operator % is not a single numeric value"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.doc, c.path), c.want) << c.doc << " " << c.path;
  // The first-item flag reaches arithmetic operands in lax mode.
  EXPECT_EQ(run(R"({"a":[1,2]})", "$.a[*] + 1", true), "[2]");
  // Without the flag the left operand yields both 1 and 2, which is not a single number. With it,
  // evaluation of the operand ends at 1, and 1 + 1 gives 2.
  EXPECT_EQ(run(R"({"a":[1,2]})", "$.a[*] + 1", false),
            "ERR left operand of jsonpath operator + is not a single numeric value");
  // 1e400 lies beyond the range of a double, so this passes only with exact decimal arithmetic.
  // The value is a 1 followed by 400 zeros; adding 1 turns the last zero into a 1, leaving 399
  // zeros between the two ones.
  std::string big = run(R"({"a":1e400})", "$.a + 1");
  EXPECT_EQ(big, "[1" + std::string(399, '0') + "1]");
}

// Literals and numbers the evaluation computes are items of their own:
// results, method inputs, comparison operands and subscripts.
TEST(JsonPathEval, LiteralsAndComputedNumbersAsItems) {
  // Computed values keep their scale when a method reads them: 1.5 * 2 is 3.0, and .string() shows
  // "3.0". In `$[last - 1]` over three elements last is 2, so index 1 gives the value 2. Inside a
  // filter `$` still means the root, so `@ == $.a.size()` compares each element with 3.
  const Case cases[] = {
      {"{}", R"("abc")", R"(["abc"])"},
      {"{}", "null", "[null]"},
      {"{}", "true", "[true]"},
      {"{}", "1 > 2", "[false]"},
      {"{}", R"("a" < 1)", "[null]"},
      {"{}", "$.a == 1", "[false]"},
      {"{}", R"("abc".type())", R"(["string"])"},
      {"{}", R"("abc".size())", "[1]"},
      {"{}", "(1 + 2).type()", R"(["number"])"},
      {"{}", "(1.5 * 2).string()", R"(["3.0"])"},
      {"{}", "(2 - 5).abs()", "[3]"},
      {"{}", "+(1.50)", "[1.50]"},
      {"{}", "-(1.50)", "[-1.50]"},
      {"{}", R"("12.5".number() + 1)", "[13.5]"},
      {"{}", R"("2024-03-05".datetime().type())", R"(["date"])"},
      {"{}", R"("2024-03-05".datetime())", R"(["2024-03-05"])"},
      {"{}", R"("xy" starts with "x")", "[true]"},
      {R"({"a":"xy"})", R"($.a starts with "x")", "[true]"},
      {"[1,2,3]", "$[last - 1]", "[2]"},
      {"[1,2,3]", "$[last - 1 to last]", "[2,3]"},
      {R"({"a":[1,2,3]})", "$.a[*] ? (@ > 1 + 0.5)", "[2,3]"},
      {R"({"a":[1,2,3]})", "$.a[*] ? (@ == $.a.size())", "[3]"},
      {"{}", "(1 + 1) + (2 + 2) * (3 - 1)", "[10]"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.doc, c.path), c.want) << c.doc << " " << c.path;
  EXPECT_EQ(run("{}", "1 + 2", true), "[3]");
  // Many computed numbers held at once, their texts together far longer
  // than any inline buffer: each item keeps its own text.
  std::string doc = R"({"a":[)", want = "[";
  // Builds forty distinct 17-digit numbers in doc and their negations in want, about 700
  // characters of digits and signs. Distinct values matter: if two items shared one text buffer,
  // equal numbers would hide it.
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(10000000000000000LL + i * 7919);
    doc.append(i ? "," : "").append(n);
    want.append(i ? ",-" : "-").append(n);
  }
  doc += "]}";
  want += "]";
  EXPECT_EQ(run(doc, "-$.a"), want);
  // The expected text is the full list of forty again: the first-item flag does not shorten what
  // unary minus yields over an unwrapped array.
  EXPECT_EQ(run(doc, "-$.a", true), want);
}

// A filter right after `[*]`: over one array, several, a non-array, nested
// arrays (lax unwraps them for the filter), strict, and the first item only.
TEST(JsonPathEval, FilterOverElements) {
  // An error or a type mismatch inside a filter condition rejects only the element being tested.
  // In strict mode "x" + 1 fails, so "x" is dropped while 1 and 3 stay; the same kind of failure
  // in the path outside the filter, such as `[*]` on the number 3, ends the whole evaluation.
  // Strict mode also leaves [1,4] and [5] wrapped, and an array compared with 3 is unknown, so
  // only 6 passes.
  const Case cases[] = {
      {R"({"a":[1,5,2,7]})", "$.a[*] ? (@ > 1)", "[5,2,7]"},
      {R"({"a":[]})", "$.a[*] ? (@ > 1)", "[]"},
      {R"({"a":3})", "$.a[*] ? (@ > 1)", "[3]"},
      {R"({"a":3})", "strict $.a[*] ? (@ > 1)", "ERR jsonpath wildcard array accessor can only be applied to an array"},
      {R"({"a":[[1,4],[5],6]})", "$.a[*] ? (@ > 3)", "[4,5,6]"},
      {R"({"a":[[1,4],[5],6]})", "strict $.a[*] ? (@ > 3)", "[6]"},
      {R"([{"k":[1,2]},{"k":[3]},{"k":4}])", "$[*].k[*] ? (@ >= 2)", "[2,3,4]"},
      {R"([{"k":[1,2]},{"k":4}])", "strict $[*].k[*] ? (@ >= 2)",
       "ERR jsonpath wildcard array accessor can only be applied to an array"},
      {R"({"a":[1,"x",3]})", "strict $.a[*] ? (@ + 1 > 1)", "[1,3]"},
      {R"({"a":[{"b":1},{"c":2},{"b":3}]})", "strict $.a[*] ? (@.b > 0)", "[{\"b\":1},{\"b\":3}]"},
      {R"({"a":[{"b":1},{"c":2},{"b":3}]})", "$.a[*] ? (@.b > 0).b", "[1,3]"},
      {"[1,2,3]", "$[*] ? (@ > 1)", "[2,3]"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.doc, c.path), c.want) << c.doc << " " << c.path;
  // With the flag set, the answer is the first item to pass the filter, not the first one tested:
  // 1 fails and 5 is returned. The next two checks expect the same when the elements come from a
  // nested array or from several arrays.
  EXPECT_EQ(run(R"({"a":[1,5,2,7]})", "$.a[*] ? (@ > 1)", true), "[5]");
  EXPECT_EQ(run(R"({"a":[[1,4],[5]]})", "$.a[*] ? (@ > 1)", true), "[4]");
  EXPECT_EQ(run(R"([{"k":[1,2]},{"k":[3]}])", "$[*].k[*] ? (@ >= 2)", true), "[2]");
}

// Conversions to integers round halves away from zero: 2.5 becomes 3 and -2.5 becomes -3.
// decimal(4,2) leaves two digits before the point, so 12.345 rounds to 12.35 and 123.4 does not
// fit. A negative scale rounds to the left of the point: decimal(3,-1) turns 1234 into 1230 and
// allows four integer digits, so 12345 is refused.
TEST(JsonPathEval, ItemMethods) {
  // Boolean words may be shortened as long as they stay unambiguous: "of" can only be off, while
  // "o" could also be on. In `.keyvalue()` the id belongs to the object, not to the call or the
  // content: two equal objects in an array get 1 and 2, while reading the same object twice gives
  // 1 + 1 = 2. Members come out in key order, whatever order the document wrote them in.
  const Case cases[] = {
      {"[1]", "$.type()", R"(["array"])"},
      {"[1]", "strict $.type()", R"(["array"])"},
      {"[1,2]", "$.size()", "[2]"},
      {"5", "$.size()", "[1]"},
      {"5", "strict $.size()", "ERR jsonpath item method .size() can only be applied to an array"},
      {"[[-1,-2],-3]", "$.abs()", "[1,2,3]"},
      {"-1.50", "$.abs()", "[1.50]"},
      {"1.2", "$.ceiling()", "[2]"},
      {"-1.2", "$.ceiling()", "[-1]"},
      {"-0.5", "$.ceiling()", "[0]"},
      {"-1.2", "$.floor()", "[-2]"},
      {R"("a")", "$.floor()", "ERR jsonpath item method .floor() can only be applied to a numeric value"},
      {R"("1e400")", "$.double()", R"(ERR argument "1e400" of jsonpath item method .double() is invalid for type double precision)"},
      {R"("NaN")", "$.double()", "ERR NaN or Infinity is not allowed for jsonpath item method .double()"},
      {R"(" -Infinity ")", "$.double()", "ERR NaN or Infinity is not allowed for jsonpath item method .double()"},
      {"1.50", "$.double()", "[1.50]"},
      {R"("0x1p-1074")", "$.double() > 0", "[true]"},
      {R"("0x1F")", "$.bigint()", "[31]"},
      {R"("1.5")", "$.bigint()", R"(ERR argument "1.5" of jsonpath item method .bigint() is invalid for type bigint)"},
      {"2.5", "$.bigint()", "[3]"},
      {"-2.5", "$.integer()", "[-3]"},
      {"2147483648", "$.integer()", R"(ERR argument "2147483648" of jsonpath item method .integer() is invalid for type integer)"},
      {R"(" 12 ")", "$.number()", "[12]"},
      {R"("1e2")", "$.number()", "[100]"},
      {"true", "$.number()", "ERR jsonpath item method .number() can only be applied to a string or numeric value"},
      {"12.345", "$.decimal(4,2)", "[12.35]"},
      {"123.4", "$.decimal(4,2)", R"(ERR argument "123.4" of jsonpath item method .decimal() is invalid for type numeric)"},
      {"1", "$.decimal(1001)", "ERR NUMERIC precision 1001 must be between 1 and 1000"},
      {"1", "$.decimal(5, -1001)", "ERR NUMERIC scale -1001 must be between -1000 and 1000"},
      {"1234", "$.decimal(3,-1)", "[1230]"},
      {"124", "$.decimal(3,-1)", "[120]"},
      {"12345", "$.decimal(3,-1)", R"(ERR argument "12345" of jsonpath item method .decimal() is invalid for type numeric)"},
      {"1e2", "$.string()", R"(["1e+2"])"},
      {"null", "$.string()", "ERR jsonpath item method .string() can only be applied to a boolean, string, numeric, or datetime value"},
      {R"("YES")", "$.boolean()", "[true]"},
      {R"("of")", "$.boolean()", "[false]"},
      {R"("o")", "$.boolean()", R"(ERR argument "o" of jsonpath item method .boolean() is invalid for type boolean)"},
      {"0", "$.boolean()", "[false]"},
      {"1.0", "$.boolean()", R"(ERR argument "1.0" of jsonpath item method .boolean() is invalid for type boolean)"},
      {R"({"b":2,"a":1})", "$.keyvalue()", R"([{"id":1,"key":"a","value":1},{"id":1,"key":"b","value":2}])"},
      {R"([{"a":1},{"a":1}])", "$.keyvalue().id", "[1,2]"},
      {R"({"a":1})", "$.keyvalue().id + $.keyvalue().id", "[2]"},
      {R"({"a":{"b":1}})", "$.keyvalue().value.keyvalue().key", R"(["b"])"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.doc, c.path), c.want) << c.doc << " " << c.path;
}

// Flag q takes the pattern literally, s lets the dot match a newline, and m lets ^ match after
// one. A number as the subject makes the predicate unknown, not false, which the last row observes
// through `is unknown`.
TEST(JsonPathEval, LikeRegex) {
  // The path's string literal is unescaped before the regex sees it. `\\b` in the path reaches the
  // regex as `\b`, which here matches a backspace character and is no word boundary, so the letter
  // "b" is not selected. `\\\\b` arrives as `\\b` and matches a backslash followed by b.
  const Case cases[] = {
      {R"(["abc","ABC","xab"])", R"($[*] ? (@ like_regex "^ab"))", R"(["abc"])"},
      {R"(["abc","ABC","xab"])", R"($[*] ? (@ like_regex "^ab" flag "i"))", R"(["abc","ABC"])"},
      {R"(["a.c","abc"])", R"($[*] ? (@ like_regex "a.c" flag "q"))", R"(["a.c"])"},
      {R"(["A.C","abc"])", R"($[*] ? (@ like_regex "a.c" flag "qi"))", R"(["A.C"])"},
      {R"(["a\nb"])", R"($[*] ? (@ like_regex "a.b"))", "[]"},
      {R"(["a\nb"])", R"($[*] ? (@ like_regex "a.b" flag "s"))", R"(["a\nb"])"},
      {R"(["x\nb"])", R"($[*] ? (@ like_regex "^b" flag "m"))", R"(["x\nb"])"},
      {R"(["\b", "b"])", R"($[*] ? (@ like_regex "\\b"))", R"(["\b"])"},
      {R"(["\\b", "b"])", R"($[*] ? (@ like_regex "\\\\b"))", R"(["\\b"])"},
      {R"([1])", R"($[*] ? ((@ like_regex "1") is unknown))", "[1]"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.doc, c.path), c.want) << c.doc << " " << c.path;
  // Matching is linear in the subject: a pattern that backtracks
  // exponentially elsewhere answers at once.
  std::string doc = "\"" + std::string(100000, 'a') + "\"";
  EXPECT_EQ(run(doc, R"($ ? (@ like_regex "(a*)*b"))"), "[]");
}

TEST(JsonPathEval, DatetimeItemsLeaveAsTheirText) {
  // The result is rendered as a plain string, but during evaluation the item keeps its own type.
  // That is why comparing it with an equal-looking string is unknown, and why a second
  // .datetime(), which accepts only strings, is an error.
  const Case cases[] = {
      {R"("2024-01-01")", "$.datetime()", R"(["2024-01-01"])"},
      // A datetime item is no string: string predicates are unknown, the
      // lax accessors pass it through or drop it as they do scalars.
      {R"("abc")", "$ ? (@.datetime() starts with \"2\")", "[]"},
      {R"("2024-01-01")", "$.datetime() ? (@ like_regex \"2024\")", "[]"},
      {R"("2024-01-01")", "$.datetime()[*]", R"(["2024-01-01"])"},
      {R"("2024-01-01")", "$.datetime().a", "[]"},
      {R"("2024-01-01")", "$.datetime() == \"2024-01-01\"", "[null]"},
      {R"("2024-01-01")", "$.datetime() + 1", "ERR left operand of jsonpath operator + is not a single numeric value"},
      {R"("2024-01-01")", "$.datetime().number()",
       "ERR jsonpath item method .number() can only be applied to a string or numeric value"},
      {R"("2024-01-01")", "$.datetime().datetime()", "ERR jsonpath item method .datetime() can only be applied to a string"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.doc, c.path), c.want) << c.doc << " " << c.path;
}

TEST(JsonPathEval, CancelledMidEvaluation) {
  // 20,000 distinct numbers: `@ == $[*]` makes ~200M comparisons, far longer
  // than the 20 ms before another thread trips the token.
  std::string doc = "[";
  for (int i = 0; i < 20000; ++i) {
    if (i) doc += ',';
    doc += std::to_string(i);
  }
  doc += "]";
  auto d = parse_json(doc);
  ASSERT_TRUE(d);
  // Element number i finds its equal after i + 1 comparisons, so the total is about 20,000 *
  // 20,001 / 2, or 200 million. Shrinking the array could let the evaluation finish before the
  // token trips, and the test would then fail.
  auto p = parse_json_path("$[*] ? (@ == $[*])");
  ASSERT_TRUE(p);
  CancelToken token;
  InterruptContext ctx{&token, 0};
  PathRunOptions opts;
  opts.interrupt = &ctx;
  std::thread canceller([&token] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    token.cancel();
  });
  auto r = run_json_path(p.value(), d.value(), opts);
  // The join must come before the ASSERT below: a failing ASSERT returns from the test, and
  // destroying a thread that is still joinable terminates the program. It also ensures the thread
  // is done with token, which it holds by reference.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, JsonPathErrorKind::Interrupted);
  // Ordinary errors inside a filter turn into unknown and are swallowed, yet this interruption
  // arises inside one and must still reach the caller. Marking it as not silenceable keeps it from
  // being taken for an empty result.
  EXPECT_FALSE(json_path_error_silenceable(r.error()));

  // An already tripped token stops the evaluation within 256 steps.
  auto r2 = run_json_path(p.value(), d.value(), opts);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().kind, JsonPathErrorKind::Interrupted);

  // Without a token the same query runs to its answer.
  EXPECT_EQ(run("[1, 2, 3, 1]", "$[*] ? (@ == $[*])"), "[1,2,3,1]");
  EXPECT_EQ(run("[1, 2, 3, 1]", "$[*] ? (@ == $[0])"), "[1,1]");
}

}  // namespace
}  // namespace viduvurar::sql

namespace viduvurar::sql {
namespace {

TEST(JsonPathEval, ItemMethodsAndRegexPollInside) {
  // Each path does its long work inside one step of the evaluator: one
  // object's members, one array's elements unwrapped by a method, one long
  // subject of like_regex. A tripped token must stop each of them.
  std::string object = "{", array = "[";
  for (int i = 0; i < 10000; ++i) {
    if (i) object += ',', array += ',';
    object += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
    array += std::to_string(-i);
  }
  object += "}";
  array += "]";
  // Two characters more than the text needs, because the first and last are overwritten with the
  // quotes.
  std::string text(100002, 'a');  // a JSON string of 100,000 'a'
  text.front() = text.back() = '"';
  const std::pair<const std::string*, std::string_view> cases[] = {
      {&object, "exists($.keyvalue())"},
      {&array, "exists($.abs())"},
      {&text, "$ ? (@ like_regex \"b\")"},
      {&text, "exists($.double())"},
  };
  CancelToken token;
  // Tripping the token before any evaluation makes the test independent of timing, unlike the
  // threaded one: the work only has to be long enough for a poll to occur inside it.
  token.cancel();
  for (const auto& [doc, path] : cases) {
    auto d = parse_json(*doc);
    ASSERT_TRUE(d);
    auto p = parse_json_path(path);
    ASSERT_TRUE(p) << path;
    InterruptContext ctx{&token, 0};
    PathRunOptions opts;
    opts.interrupt = &ctx;
    auto r = run_json_path(p.value(), d.value(), opts);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind, JsonPathErrorKind::Interrupted) << path;
    // Untripped, the same paths answer.
    PathRunOptions plain;
    // The long run of 'a' is no number, so .double() fails on it, but `exists` absorbs that
    // failure and the evaluation still returns a result. This shows that the error above came from
    // the token and not from the document.
    EXPECT_TRUE(run_json_path(p.value(), d.value(), plain)) << path;
  }
}

}  // namespace
}  // namespace viduvurar::sql

#include "sql/json/jsonb.hpp"
#include "sql/json/path_footprint.hpp"

namespace viduvurar::sql {
namespace {

std::string members_of(std::string_view path, bool existence_only) {
  auto p = parse_json_path(path);
  EXPECT_TRUE(p) << path;
  auto keys = path_root_members(p.value(), existence_only);
  // A missing key list means the path may look at the whole root, which differs from an empty
  // list: `1 + 2` reads no member and gives "", not "all".
  if (!keys) return "all";
  std::string out;
  for (const std::string& k : *keys) out += (out.empty() ? "" : ",") + k;
  return out;
}

TEST(JsonPathFootprint, RootMembersRead) {
  // Only members taken from the root count. In `$.a ? (@.x > $.z)` the `@` is the value of a, so x
  // is left out, while `$.z` starts at the root again and is included. The names are expected in
  // sorted order, not in the order the path mentions them: `$.b + $.a[$.c]` gives a,b,c.
  const std::tuple<std::string_view, bool, std::string_view> cases[] = {
      {"$.tags[*] ? (@ == \"t7\")", false, "tags"},
      {"$.o.k", false, "o"},
      {"$.b + $.a[$.c]", false, "a,b,c"},
      {"$.a ? (@.x > $.z)", false, "a,z"},
      {"$ ? (@.x * @.y > 100.5)", true, "x,y"},
      {"$ ? (@.x * @.y > 100.5)", false, "all"},   // the item is the root itself
      {"$ ? (@ == 1)", true, "all"},
      {"$ ? (@.a ? (@ == 1) == 1)", true, "a"},
      {"$ ? (exists(@.a[@.b]))", true, "a"},      // @ in a subscript is @.a's value
      {"$ ? (@.a == 1) ? (@.b == 2)", true, "a,b"},  // a chain of filters: still the root
      {"$ ? (1 == 1).keyvalue()", true, "all"},     // a step after the filter sees every member
      {"$ ? (@.a == 1).*", true, "all"},
      {"$ ? (@.a == 1).b", true, "all"},
      {"($ ? (@.a == 1)).keyvalue()", true, "all"},
      {"$", false, "all"},
      {"$.*", false, "all"},
      {"$.**", false, "all"},
      {"$[0]", false, "all"},
      {"$.keyvalue()", false, "all"},
      {"$.a == $", false, "all"},
      {"$.a.b == 1", false, "a"},
      {"1 + 2", false, ""},
  };
  for (const auto& [path, exists, want] : cases) EXPECT_EQ(members_of(path, exists), want) << path;
}

TEST(JsonPathFootprint, PartialDecodeGivesTheSameItems) {
  const std::string_view doc = R"({"a":{"b":[1,2,{"c":3}]},"o":{"k":"v"},"tags":["t1","t7"],"x":2.5,"y":50,"z":null})";
  const std::string_view paths[] = {"$.tags[*] ? (@ == \"t7\")", "$.o.k", "strict $.missing", "$.a.b[*].c",
                                    "$ ? (@.x * @.y > 100.5)", "$.a.keyvalue()", "$.a.b[last]", "$.zz"};
  auto full = parse_json(doc);
  ASSERT_TRUE(full);
  std::string bytes;
  ASSERT_TRUE(json_to_jsonb(full.value(), bytes));
  for (std::string_view path : paths) {
    auto p = parse_json_path(path);
    ASSERT_TRUE(p) << path;
    // The existence-only form is requested for all these paths, so the partial document is sure to
    // hold only what is needed to tell whether an item exists. That is why the loop first compares
    // emptiness alone.
    auto keys = path_root_members(p.value(), true);
    ASSERT_TRUE(keys) << path;
    auto partial = decode_jsonb_members(bytes, *keys, nullptr);
    // Two separate outcomes are checked: the result says whether decoding succeeded, and the
    // optional inside it whether the root was an object that could be decoded by members.
    ASSERT_TRUE(partial && partial.value()) << path;
    EXPECT_EQ(testing::path_items_text(run_json_path(p.value(), *partial.value(), {})) == "[]",
              testing::path_items_text(run_json_path(p.value(), full.value(), {})) == "[]")
        << path;
    // For this path x * y is 2.5 * 50 = 125, so the root passes the filter in both documents. The
    // partial root holds only x and y, however, so its text would differ from the full one.
    if (path.starts_with("$ ?")) continue;  // an existence-only form: its item is the root
    EXPECT_EQ(testing::path_items_text(run_json_path(p.value(), *partial.value(), {})),
              testing::path_items_text(run_json_path(p.value(), full.value(), {})))
        << path;
  }
  // A root that is no object is decoded whole.
  std::string arr;
  ASSERT_TRUE(json_to_jsonb(parse_json("[1]").value(), arr));
  auto none = decode_jsonb_members(arr, {"a"}, nullptr);
  ASSERT_TRUE(none);
  // Success with an empty optional is no failure: it tells the caller that nothing was decoded by
  // members and that the whole value has to be decoded instead.
  EXPECT_FALSE(none.value());
}

}  // namespace
}  // namespace viduvurar::sql
