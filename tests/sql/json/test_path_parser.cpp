/*
 * Checks the jsonpath parser by turning each parse tree into one compact line of text and
 * comparing it with an expected line. The `show` overloads call each other down the tree, and
 * `parse_shape` joins them to the parser so that success and failure both end up as a plain
 * string. Two tables of texts drive the shape and error tests, and are reused at the end to hold
 * the simple route and the general parser to the same results. Other tests bound nesting depth and
 * parse time, and check the detection of `time_tz()` calls.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "sql/json/path_parser.hpp"
#include "sql/json/path_parser_simple.hpp"

namespace viduvurar::sql {
namespace {

// Both overloads are declared before either body because expressions and predicates nest in each
// other: a filter holds a predicate, and a predicate compares expressions.
std::string show(const PathExpr& e);
std::string show(const PathPredicate& p);
std::string show(const ExprOrPredicate& x) { return x.is_predicate ? show(*x.predicate) : show(*x.expr); }

// The `last` flag wins: when it is set, `depth` is not looked at.
std::string show_level(const Level& l) { return l.last ? "last" : std::to_string(l.depth); }

// Renders an expression by recursion, with a different mark for each node kind so that two
// different trees do not read alike by accident. For example `$.a[0].b` becomes `$.<a>[#0;].<b>`.
// A kind that no case handles comes out as `?`, which then fails the comparison instead of going
// unnoticed.
std::string show(const PathExpr& e) {
  switch (e.kind) {
    case PathExpr::Kind::Primary: {
      const PathPrimary& p = e.primary;
      switch (p.kind) {
        case PathPrimary::Kind::Root: return "$";
        case PathPrimary::Kind::Current: return "@";
        case PathPrimary::Kind::Last: return "last";
        // Brackets appear here only for a node the parser kept. `(($))` is expected as plain `$`,
        // while the inner brackets of `exists((@ == 1))` stay as `exists(([@ == #1]))`.
        case PathPrimary::Kind::Parenthesized: return "(" + show(*p.inner) + ")";
        case PathPrimary::Kind::Value:
          switch (p.value.kind) {
            case PathValue::Kind::Null: return "null";
            case PathValue::Kind::Boolean: return p.value.boolean ? "true" : "false";
            // The `#` marks a numeric literal, which keeps the number `1` apart from the variable
            // `$1`. The text printed is what the parser stored, not what was typed: `0x1F` is
            // expected as `#31` and `1e3` as `#1000`.
            case PathValue::Kind::Number: return "#" + std::string(p.value.text);
            case PathValue::Kind::String: return "\"" + std::string(p.value.text) + "\"";
            case PathValue::Kind::Variable: return "$" + std::string(p.value.text);
          }
      }
      return "?";
    }
    case PathExpr::Kind::Accessor: {
      const AccessorOp& a = e.accessor;
      // The left side is the path up to this step, so rendering it first makes a chain of
      // accessors read in source order.
      std::string base = show(*e.left);
      switch (a.kind) {
        case AccessorOp::Kind::AnyMember: return base + ".*";
        case AccessorOp::Kind::AnyElement: return base + "[*]";
        // The angle brackets show where a key starts and ends, as in `$.<a b>`, and separate the
        // member `.<size>` from the method call `.size()`.
        case AccessorOp::Kind::Member: return base + ".<" + std::string(a.key) + ">";
        case AccessorOp::Kind::AnyLevel:
          if (a.levels().kind == LevelRange::Kind::All) return base + ".**";
          // A single level prints without `to`. The case `$.**{1 to 1}` expects `$.**{1}`, so the
          // parser has to store a range with equal ends as `Single`.
          if (a.levels().kind == LevelRange::Kind::Single) return base + ".**{" + show_level(a.levels().from) + "}";
          return base + ".**{" + show_level(a.levels().from) + " to " + show_level(a.levels().to) + "}";
        case AccessorOp::Kind::Subscripts: {
          std::string s = base + "[";
          for (const Subscript& sub : a.subscripts()) {
            s += show(*sub.from);
            if (sub.is_range) s += " to " + show(*sub.to);
            // The semicolon follows each subscript, the last one too, so `$[1 to last, 0]` renders
            // as `$[#1 to last;#0;]`.
            s += ";";
          }
          return s + "]";
        }
        case AccessorOp::Kind::PathFilter: return base + "?(" + show(*a.predicate) + ")";
        case AccessorOp::Kind::Method: {
          std::string s = base + "." + method_keyword(a.method().kind) + "(";
          // Each argument prints only if it is present, so `decimal()`, `decimal(-6)` and
          // `decimal(6,2)` stay distinct. The quotes tell a template from a precision.
          if (a.method().template_text) s += "'" + *a.method().template_text + "'";
          if (a.method().precision) s += std::to_string(*a.method().precision);
          if (a.method().scale) s += "," + std::to_string(*a.method().scale);
          return s + ")";
        }
      }
      return "?";
    }
    case PathExpr::Kind::Unary:
      // Writing the sign as a call shows how far it reaches: `-$.a.b` gives `neg($.<a>.<b>)`, so
      // the sign covers the whole path and not just `$`.
      return std::string(e.unary_op == PathUnaryOp::Minus ? "neg(" : "pos(") + show(*e.left) + ")";
    case PathExpr::Kind::Infix: {
      static const char* ops = "+-*/%";
      // The enum's numeric value indexes `ops`, so its enumerators must stay in the order + - * /
      // %. The braces expose grouping: `8 - 2 - 1` gives `{{#8 - #2} - #1}`, which proves left
      // association.
      return "{" + show(*e.left) + " " + ops[static_cast<int>(e.binary_op)] + " " + show(*e.right) + "}";
    }
  }
  return "?";
}

// Renders a predicate. Comparisons get square brackets and the logical forms print as calls, so
// the precedence the parser chose can be read directly: `a || b && c` comes out as `or(a, and(b,
// c))`.
std::string show(const PathPredicate& p) {
  // Indexed by the numeric value of the comparison operator, so the order here must follow the
  // enum. `<>` has no entry of its own because it is expected to parse to the same operator as
  // `!=`.
  static const char* cmp[] = {"==", "!=", "<", "<=", ">", ">="};
  switch (p.kind) {
    case PathPredicate::Kind::Compare:
      return "[" + show(*p.left) + " " + cmp[static_cast<int>(p.op)] + " " + show(*p.right) + "]";
    case PathPredicate::Kind::Exists: return "exists(" + show(*p.left) + ")";
    case PathPredicate::Kind::And: return "and(" + show(*p.first) + ", " + show(*p.second) + ")";
    case PathPredicate::Kind::Or: return "or(" + show(*p.first) + ", " + show(*p.second) + ")";
    case PathPredicate::Kind::Not: return "not(" + show(*p.first) + ")";
    case PathPredicate::Kind::IsUnknown: return "unknown(" + show(*p.first) + ")";
    case PathPredicate::Kind::StartsWith:
      // The prefix is a bare value, not an expression, so it is rendered here; a kind other than
      // `Variable` is printed as a quoted string.
      return "starts(" + show(*p.left) + ", " +
             (p.prefix.kind == PathValue::Kind::Variable ? "$" + std::string(p.prefix.text) : "\"" + std::string(p.prefix.text) + "\"") + ")";
    // Flags print as stored after parsing. The case with `flag "sisim"` expects `sim`, so repeated
    // letters are dropped and the first occurrences keep their order.
    case PathPredicate::Kind::LikeRegex: return "like(" + show(*p.left) + ", " + p.like->pattern + ", " + p.like->flags + ")";
  }
  return "?";
}

// Strict mode is the only one marked, so a shape without a prefix means the tree was not strict.
// The `ERR ` prefix lets callers tell a failure from a shape.
std::string parse_shape(std::string_view text) {
  auto r = parse_json_path(text);
  if (!r) return "ERR " + format_path_parse_error(r.error());
  return std::string(r.value().mode == PathMode::Strict ? "strict " : "") + show(r.value().root);
}

// Pairs of input text and expected shape. Some entries pin down unobvious tokenizing: in `0x1.5`
// the hex number ends before the point, so `.5` becomes a member step with key `5`. `+5` folds
// into the number, while `- 5` keeps its sign node. `nullx` expects an error, which works because
// `parse_shape` returns errors as text too. New entries are also run through the comparison of the
// two parser routes below.
const std::pair<std::string_view, std::string_view> kShapeCases[] = {
    {"$", "$"},
    {"(($))", "$"},
    {"($).a", "$.<a>"},
    {"$.a[0].b", "$.<a>[#0;].<b>"},
    {"STRICT $.a", "strict $.<a>"},
    {"strict$.a", "strict $.<a>"},
    {"$.a == 1", "[$.<a> == #1]"},
    {"($.a == 1)", "[$.<a> == #1]"},
    {"true", "true"},
    {"nullx", "ERR at position 4, syntax error at or near \"x\" of jsonpath input"},
    {"8 - 2 - 1", "{{#8 - #2} - #1}"},
    {"1 + 2 * 3", "{#1 + {#2 * #3}}"},
    {"-$.a.b", "neg($.<a>.<b>)"},
    {"+5", "#5"},
    {"- 5", "neg(#5)"},
    {"$a", "$a"},
    {"$1", "$1"},
    {"1_000", "#1000"},
    {"1e3", "#1000"},
    {"0x1F", "#31"},
    {"0b101", "#5"},
    {"1.50", "#1.50"},
    {"1.5e-3", "#0.0015"},
    {".5", "#0.5"},
    {"1.", "#1"},
    {"1a", "ERR at position 1, syntax error at or near \"a\" of jsonpath input"},
    {"0x1.5", "#1.<5>"},
    {"$.\"a b\"", "$.<a b>"},
    {"$.SIZE()", "$.size()"},
    {"$.size", "$.<size>"},
    {"$.time_tz", "$.<time_tz>"},
    {"$.decimal(6, 2)", "$.decimal(6,2)"},
    {"$.decimal(-6)", "$.decimal(-6)"},
    {"$.decimal()", "$.decimal()"},
    {"$.datetime(\"HH24\")", "$.datetime('HH24')"},
    {"$.timestamp_tz(3)", "$.timestamp_tz(3)"},
    {"$.**", "$.**"},
    {"$.**{2}", "$.**{2}"},
    {"$.**{1 to 1}", "$.**{1}"},
    {"$.**{2 to 5}", "$.**{2 to 5}"},
    {"$.**{1 TO last}", "$.**{1 to last}"},
    {"$[LAST]", "$[last;]"},
    {"$[1 to last, 0]", "$[#1 to last;#0;]"},
    {"$[@ + 1]", "$[{@ + #1};]"},
    {"$ ? (@[last] > 0)", "$?([@[last;] > #0])"},
    {"$ ? (@ == 1 || @ == 2 && @ == 3)", "$?(or([@ == #1], and([@ == #2], [@ == #3])))"},
    {"$ ? (@ <> 1)", "$?([@ != #1])"},
    {"$ ? ((@ > 1) IS UNKNOWN)", "$?(unknown([@ > #1]))"},
    {"$ ? (!(@ > 1))", "$?(not([@ > #1]))"},
    {"$ ? (! exists(@.a))", "$?(not(exists(@.<a>)))"},
    {"$ ? (exists((@ == 1)))", "$?(exists(([@ == #1])))"},
    {"$ ? (@ startswith \"a\")", "$?(starts(@, \"a\"))"},
    {"$ ? (@ STARTS WITH $p)", "$?(starts(@, $p))"},
    {"$ ? (@ like_regex \"^ab\" flag \"sisim\")", "$?(like(@, ^ab, sim))"},
};

TEST(JsonPathParser, Shapes) {
  for (const auto& [text, shape] : kShapeCases) EXPECT_EQ(parse_shape(text), shape) << text;
}

// Pairs of input and message, without the `ERR ` prefix. Positions count from zero and often mark
// where the longest accepted part ended, not the faulty character: `$.a == 1 )` reports the `=` at
// 4, although the stray bracket is at 9. The messages about a misplaced `last` or `@` carry
// position 0 wherever the word stands, as in `$ ? (last == 1)`.
const std::pair<std::string_view, std::string_view> kErrorCases[] = {
    {"", "at position 0, empty jsonpath"},
    {" \t\n", "at position 0, empty jsonpath"},
    {"\xC2\xA0", "at position 0, empty jsonpath"},
    {"\f$", "at position 0, syntax error at or near \"\f\" of jsonpath input"},
    {"lax", "at position 3, syntax error at end of jsonpath input"},
    {"laxity", "at position 3, syntax error at or near \"ity\" of jsonpath input"},
    {"$.a == 1 )", "at position 4, syntax error at or near \"=\" of jsonpath input"},
    {"$.a +", "at position 4, syntax error at or near \"+\" of jsonpath input"},
    {"$.", "at position 1, syntax error at or near \".\" of jsonpath input"},
    {"$ a", "at position 2, syntax error at or near \"a\" of jsonpath input"},
    {"$[]", "at position 1, syntax error at or near \"[\" of jsonpath input"},
    {"$[1,]", "at position 1, syntax error at or near \"[\" of jsonpath input"},
    {"NULL", "at position 0, syntax error at or near \"NULL\" of jsonpath input"},
    {"Last", "at position 0, LAST is allowed only in array subscripts"},
    {"$ ? (last == 1)", "at position 0, LAST is allowed only in array subscripts"},
    {"@ == 1", "at position 0, @ is not allowed in root expressions"},
    {"(@ + 1)", "at position 0, @ is not allowed in root expressions"},
    {"1e", "at position 0, syntax error at or near \"1e\" of jsonpath input"},
    {"1__0", "at position 1, syntax error at or near \"__0\" of jsonpath input"},
    {"0x", "at position 0, syntax error at or near \"0x\" of jsonpath input"},
    {"0b102", "at position 4, syntax error at or near \"2\" of jsonpath input"},
    {"$.\"a\\u0041\"", "at position 4, syntax error at or near \"\\\" of jsonpath input"},
    {"$.\"abc", "at position 6, syntax error at end of jsonpath input"},
    {"$.sizes()", "at position 7, syntax error at or near \"(\" of jsonpath input"},
    {"$.time(-1)", "at position 6, syntax error at or near \"(\" of jsonpath input"},
    {"$.decimal(6,)", "at position 12, syntax error at or near \")\" of jsonpath input"},
    {"$.** {1}", "at position 5, syntax error at or near \"{\" of jsonpath input"},
    {"$.**{4294967296}", "at position 4, syntax error at or near \"{\" of jsonpath input"},
    {"$ ? (@ starts with 1)", "at position 2, syntax error at or near \"?\" of jsonpath input"},
    {"$ ? (@ like_regex \"a\" flag \"x\")",
     "at position 5, XQuery \"x\" flag (expanded regular expressions) is not implemented"},
    {"$ ? (@ like_regex \"a\" flag \"ix\")",
     "at position 5, XQuery \"x\" flag (expanded regular expressions) is not implemented"},
    {"$ ? (@ like_regex \"(\")", "at position 5, syntax error at or near \"@\" of jsonpath input"},
    {"$ ? (@ like_regex \"a\" flag \"gx\")",
     "at position 5, Unrecognized flag character \"g\" in LIKE_REGEX predicate."},
};

TEST(JsonPathParser, Errors) {
  for (const auto& [text, msg] : kErrorCases) EXPECT_EQ(parse_shape(text), "ERR " + std::string(msg)) << text;
}

TEST(JsonPathParser, NestingIsBoundedAndCheap) {
  // Builds `d` opening brackets, a `1`, and `d` closing ones.
  auto nested = [](int d) { return std::string(d, '(') + "1" + std::string(d, ')'); };
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(parse_shape(nested(120)), "#1");
  // 128 levels is the deepest nesting accepted. With 200, the error falls at position 128, which
  // is the 129th bracket when counting from zero.
  EXPECT_EQ(parse_shape(nested(128)), "#1");
  EXPECT_EQ(parse_shape(nested(200)), "ERR at position 128, jsonpath nesting exceeds 128 levels");
  std::string filters = "$";
  // Each round opens two brackets, one for the filter and one for `exists`, so 60 rounds open 120
  // and stay under the limit. The second loop closes them in pairs. Only the start of the shape is
  // checked, since the point is that the text parses at all, and quickly.
  for (int i = 0; i < 60; ++i) filters += " ? (exists(@";
  for (int i = 0; i < 60; ++i) filters += "))";
  EXPECT_EQ(parse_shape(filters).substr(0, 3), "$?(");
  // The time covers all the parses above, so exponential backtracking in any one of them would
  // break the bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(JsonPathParser, ParseTimeGrowsLinearlyWithNesting) {
  // Best of several parses at each depth: ordered choices without the memo
  // would take about 3^d; linear growth makes depth 120 about 12 times depth 10.
  auto best_ns = [](int d) {
    // The comparison sits inside the brackets, so the parser has to find out at each level whether
    // the brackets hold an expression or a predicate.
    const std::string text = std::string(static_cast<std::size_t>(d), '(') + "$.a == 1" +
                             std::string(static_cast<std::size_t>(d), ')');
    // Keeping the minimum of 20 runs drops those that were slowed by other work on the machine.
    auto best = std::chrono::nanoseconds::max();
    for (int i = 0; i < 20; ++i) {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_TRUE(parse_json_path(text));
      best = std::min(best, std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start));
    }
    return static_cast<double>(best.count());
  };
  double t[5];
  const int depths[5] = {10, 20, 40, 80, 120};
  for (int i = 0; i < 5; ++i) t[i] = best_ns(depths[i]);
  // Generous against a busy machine: linear is 12x, quadratic 144x.
  EXPECT_LT(t[4] / t[0], 60.0) << t[0] << " " << t[4];
  // Depth 120 against 40: linear growth gives about 3x, quadratic 9x and cubic 27x.
  EXPECT_LT(t[4] / t[2], 15.0) << t[2] << " " << t[4];
}

// Only a call counts as a use: `$.a.time_tz` reads a member of that name and must give false. The
// filter case shows that calls nested inside a predicate are found too.
TEST(JsonPathParser, TimeTzUse) {
  const std::pair<std::string_view, bool> cases[] = {
      {"$.a.time_tz()", true}, {"$.a.time_tz", false}, {"$ ? (@.b.time_tz() > $x)", true}, {"$.a.time()", false}};
  for (const auto& [text, uses] : cases) {
    auto r = parse_json_path(text);
    // Must stop the test on failure, because the next line reads the parsed value.
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(path_uses_time_tz(r.value()), uses) << text;
  }
}

// The simple route must build exactly the general parser's tree for every
// text it takes, and leave every other text (so every error) to it.
TEST(JsonPathParser, SimpleRouteMatchesGeneralParser) {
  // Same text format as `parse_shape`, but it calls the general parser directly, so the two
  // strings can be compared as they are.
  auto general_shape = [](std::string_view text) {
    auto r = parse_json_path_general(text);
    if (!r) return "ERR " + format_path_parse_error(r.error());
    return std::string(r.value().mode == PathMode::Strict ? "strict " : "") + show(r.value().root);
  };
  // Nests `d` filters. For `d` = 1 the text is `$ ? (@.a == 1) == true`; the trailing `== true`
  // turns each filtered path back into a predicate, which the enclosing filter needs.
  auto deep_filters = [](int d) {
    std::string s = "$";
    for (int i = 0; i < d; ++i) s += " ? (@.a";
    s += " == 1";
    for (int i = 0; i < d; ++i) s += ") == true";
    return s;
  };
  // Texts the simple route must take (the common forms).
  const std::string simple[] = {
      "$", " $ ", "\t$.o.k\n", "$.o.k", "$.tags[*] ? (@ == \"t7\")", "$ ? (@.x * @.y > 100.5)",
      "$.ts.datetime(\"YYYY-MM-DD HH24:MI:SS\") ? (@ > \"2024-06-01 00:00:00\".datetime(\"YYYY-MM-DD HH24:MI:SS\"))",
      "$.a.type()", "$.A.Size ( )", "$.datetime()", "$.datetime( \"HH24\" )", "$.a.time_tz", "$.time_tz()",
      "$.timestamp_tz()", "$.\"a b\".c", "$.*", "$.a.* ? (@ > 0 && @ < 10 || @ == 0.50)", "1 + 2 * 3 - 4 / 5 % 6",
      "8 - 2 - 1", "1-1", "$.a-1", "$.a*2", "\"x\" == \"y\"", "true == false", "null", "$.a == null", "0", "0.5",
      "10.00", "$.a <> 1", "$.a<=1", "$.a<1", "$.a>=1", "$.a>1", "$.a!=1", "$ ? (@ == 1) ? (@ == 2)",
      "$.a == 1 || $.b == 2 && $.c == 3", "$.a ? (@.b ? (@ != 1) == true)", "@ == 1", "@", "$.type", "$.decimal()",
      "$._x", "1 .type()", "$.keyvalue().key", "$ ? (@.keyvalue().key == \"a\")", deep_filters(10),
  };
  // Asks the simple parser itself, because `parse_json_path` would hide a refusal by falling back
  // to the general parser.
  for (const std::string& text : simple) EXPECT_TRUE(parse_simple_json_path(text)) << text;
  // Texts near the subset's edges, valid and invalid.
  const std::string edges[] = {
      "$.a =", "$.a ==", "$.a == 1 &&", "$.a == 1 )", "$ ? (@ == 1", "$ ? ()", "$ ?", "$ ? @", "$[*", "$[ * ]",
      "$[0]", "$.a.b.", "$..a", "$.**", "$. a", "00", "01", "0.", "1.", "1.5.a", "1.a", "1e3", "1_0", "0x1F",
      "true1", "truex", "True", "nullx", "\"abc", "\"a\\\"b\"", "\"a\tb\"", "$.\"a", "$.\"a\\nb\"", "$.type ()",
      "$.typex()", "$.sizes()", "$.datetime(\"HH24\"", "$.datetime(1)", "$.decimal(2)", "$.decimal(2, 1)",
      "$.time(3)", "$.time()", "$.size(1)", "$x", "$1", "$ ? (@ == $x)", "last", "$[last]",
      "$ ? (@ starts with \"a\")", "$ ? (@ like_regex \"a\")", "$ ? (exists(@.a))", "$ ? (!(@ > 1))",
      "$ ? ((@ > 1))", "-1", "+1", "$.a - -1", "$.a + +1", "$.a **", "$.a * ", "$.a == 1 == 2", "strict $.a",
      "lax $", "$ ? (@ == 1) == true", "$ ? (@ == 1 ||)", "$ ? (@ == 1 || @)", "$.a ? (@ == 1) .b",
      "$ ? (@.a = 1)", "$.1", "$.a\xC2\xA0", "$.\xC3\xA9", "$.a\xC3\xA9", "(@ + 1)", deep_filters(17), deep_filters(40),
  };
  // The corpus joins both lists above with the shape and error tables. For texts outside `simple`
  // nothing says which route must take them, only that the results agree.
  std::vector<std::string> corpus(std::begin(simple), std::end(simple));
  corpus.insert(corpus.end(), std::begin(edges), std::end(edges));
  for (const auto& c : kShapeCases) corpus.emplace_back(c.first);
  for (const auto& c : kErrorCases) corpus.emplace_back(c.first);
  for (const std::string& text : corpus) {
    const std::string general = general_shape(text);
    EXPECT_EQ(parse_shape(text), general) << text;
    auto fast = parse_simple_json_path(text);
    // (A tree refused by the placement check, `@ == 1`, is compared
    // through its error above.)
    if (fast && general.rfind("ERR ", 0) != 0) {
      // The root is shown without a mode prefix, so this also fails if the simple route takes a
      // text that the general parser reads as strict.
      EXPECT_EQ(show(fast->root), general) << text;
    }
    // Either route notes `.keyvalue()` calls alike.
    auto routed = parse_json_path(text);
    auto slow = parse_json_path_general(text);
    // Both parses must have succeeded before their values are read. The flag needs its own check
    // because `show` does not print it.
    if (routed && slow) {
      EXPECT_EQ(routed.value().calls_keyvalue, slow.value().calls_keyvalue) << text;
    }
  }
}

}  // namespace
}  // namespace viduvurar::sql
