#include <gtest/gtest.h>

#include <string>

#include "sql/json/parse.hpp"
#include "sql/json/path_eval.hpp"
#include "sql/json/path_numeric.hpp"
#include "sql/json/path_parser.hpp"
#include "sql/json/render.hpp"

namespace viduvurar::sql {
namespace {

// The items as a compact JSON array, or "ERR <message>".
std::string run(std::string_view doc, std::string_view path, bool first = false, std::string_view vars = {}) {
  auto d = parse_json(doc);
  EXPECT_TRUE(d) << doc;
  auto p = parse_json_path(path);
  EXPECT_TRUE(p) << path;
  if (!d || !p) return "?";
  JsonValue v;
  PathRunOptions opts;
  opts.first_item = first;
  if (!vars.empty()) {
    v = parse_json(vars).value();
    opts.vars = &v;
  }
  auto r = run_json_path(p.value(), d.value(), opts);
  if (!r) return "ERR " + r.error().message;
  JsonValue arr = JsonValue::array();
  for (JsonValue& x : r.value()) arr.push(std::move(x));
  std::string out;
  write_json_value(arr, out);
  return out;
}

struct Case {
  std::string_view doc, path, want;
};

TEST(JsonPathEval, AccessorsInBothModes) {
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
    std::string vars = c.path == "$x.a" ? R"({"x":{"a":7}})" : "";
    EXPECT_EQ(run(c.doc, c.path, false, vars), c.want) << c.doc << " " << c.path;
  }
}

TEST(JsonPathEval, PredicatesAndFilters) {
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

TEST(JsonPathEval, Arithmetic) {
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
  EXPECT_EQ(run(R"({"a":[1,2]})", "$.a[*] + 1", false),
            "ERR left operand of jsonpath operator + is not a single numeric value");
  std::string big = run(R"({"a":1e400})", "$.a + 1");
  EXPECT_EQ(big, "[1" + std::string(399, '0') + "1]");
}

TEST(JsonPathEval, UnbuiltFeaturesAnswerUnsupported) {
  EXPECT_EQ(run("[1]", "$.size()"), "ERR JSON path item method .size()");
  EXPECT_EQ(run(R"(["a"])", R"($[*] ? (@ like_regex "a"))"), "ERR JSON path predicate like_regex");
}

}  // namespace
}  // namespace viduvurar::sql
