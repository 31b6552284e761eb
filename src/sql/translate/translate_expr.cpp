/*
 * Converts parsed SQL expressions, types, operators and function calls into the translator's own
 * trees. translate_expr is the centre: it dispatches on the node kind to small helpers, which call
 * it again for their children, and subqueries and ordering items lead back to it as well. Many
 * forms with special syntax are reduced to ordinary function calls, CASE nodes or ready-made
 * literals. Nesting is bounded by a per-thread depth counter that the recursive functions charge
 * before they descend. Failures travel up as SqlError values, and the first one met ends the
 * translation, so the order of checks decides which message the user sees.
 */
#include "sql/translate/translate_expr.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "sql/datetime/parse.hpp"
#include "sql/json/json.hpp"
#include "sql/parser/sql_printer.hpp"
#include "sql/translate/classify.hpp"
#include "sql/translate/translate_query.hpp"

namespace viduvurar::sql {

namespace ps = parser;

// ------------------------------------------------------------------ helpers

std::string object_name_to_string(const ps::ObjectName& name) {
  // Joins the parts with dots, keeping their case and adding no quotes, so the parts `A` and `b`
  // give `A.b`. Callers that compare names fold the case themselves. An empty name gives an empty
  // string.
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (i) out += '.';
    out += name[i].value;
  }
  return out;
}

std::vector<std::string> lowercase_name_list(const std::vector<ps::Ident>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(ascii_lower(n.value));
  return out;
}

Result<ps::Expr, ps::ParserError> parse_expr_text(std::string_view text, ps::Dialect dialect) {
  return ps::parse_expression(text, dialect);
}

namespace {
// Shared by all translation on one thread, so depth adds up across expressions, chains,
// quantifiers and function calls, while other threads count separately.
thread_local int tl_expr_depth = 0;
}

// The counter is raised at once, before any limit is tested, so callers must check exceeded()
// right after construction. The guard keeps the counter's address and its own number of levels,
// which lets it account for exactly what it added.
ExprDepthGuard::ExprDepthGuard(int levels) : depth_(&tl_expr_depth), levels_(levels) { *depth_ += levels_; }

SqlError expr_depth_error() {
  return SqlError::parse(fmt::format("expression nesting too deep (more than {} levels)", kMaxExprDepth));
}

// Declares the guard in the enclosing scope, so its levels stay charged until that scope ends,
// then returns from the caller if the limit is passed. The fixed variable name allows one use per
// block, and the two statements inside mean it must not be the unbraced body of an `if`.
#define VIDU_EXPR_DEPTH(levels)            \
  ExprDepthGuard vidu_guard_(levels);      \
  if (vidu_guard_.exceeded()) return Err { \
      expr_depth_error()                   \
    }

namespace {

SqlError unsupported_expr(const ps::Expr& e) { return SqlError::unsupported("expression: " + ps::to_sql(e)); }

// Builds a plain call with neither DISTINCT nor FILTER, for syntax forms that are rewritten as
// functions.
Expr fn(std::string name, std::vector<Expr> args) {
  return Expr{ex::Function{std::move(name), std::move(args), false, std::nullopt}};
}

// Tries a 64-bit integer first and falls back to a real. Each attempt must consume the whole text:
// for `1.5` the integer parse stops at the dot and the second attempt gives 1.5. An integer too
// large for 64 bits, such as 9223372036854775808, also ends up as a real.
Result<Expr, SqlError> translate_number(const std::string& text) {
  std::int64_t i = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
  if (ec == std::errc() && p == text.data() + text.size()) return make_literal(Value::integer(i));
  double d = 0;
  auto [p2, ec2] = std::from_chars(text.data(), text.data() + text.size(), d);
  if ((ec2 == std::errc() || ec2 == std::errc::result_out_of_range) && p2 == text.data() + text.size()) {
    // from_chars leaves `d` unchanged when the result is out of range, which would turn such a
    // number into 0. strtod supplies a usable value instead: `1e400` becomes infinity, and a
    // number too small to represent becomes zero or close to it.
    if (ec2 == std::errc::result_out_of_range) d = std::strtod(text.c_str(), nullptr);
    return make_literal(Value::real(d));
  }
  return Err{SqlError::invalid_value("cannot parse number: " + text)};
}

// Accepts only the numbered form, so `$3` becomes parameter 3. Indexes start at 1 and `$0` is
// refused.
Result<Expr, SqlError> translate_placeholder(const std::string& text) {
  if (text.empty() || text[0] != '$') return Err{SqlError::parse("invalid placeholder: " + text)};
  std::string_view digits = std::string_view(text).substr(1);
  // from_chars does not take a leading plus, so it is removed by hand and `$+3` means the same as
  // `$3`.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Covers a lone `$`, an index too large for 64 bits, and trailing characters as in `$1x`, where
  // the parse succeeds but stops early.
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size())
    return Err{SqlError::parse("invalid placeholder index: " + text)};
  if (n == 0) return Err{SqlError::parse("placeholder index must be >= 1")};
  return Expr{ex::Parameter{n}};
}

Result<Expr, SqlError> translate_literal(const ps::Literal& lit) {
  using K = ps::Literal::Kind;
  switch (lit.kind) {
    case K::Number: return translate_number(lit.text);
    case K::String: return make_literal(Value::text(lit.text));
    // The comparison is exact, so it depends on the parser storing the word in upper case; any
    // other text yields false.
    case K::Boolean: return make_literal(Value::boolean(lit.text == "TRUE"));
    case K::Null: return make_literal(Value::null());
    case K::Placeholder: return translate_placeholder(lit.text);
    default: return Err{SqlError::unsupported("value type: " + ps::to_sql(lit))};
  }
}

bool is_time_type(const ps::TypeName& t) { return t.builtin == "TIME" || t.builtin == "TIMETZ"; }
bool is_timestamp_type(const ps::TypeName& t) {
  return t.builtin == "TIMESTAMP" || t.builtin == "TIMESTAMPTZ";
}

// Date, time, timestamp and interval strings are parsed now, so `DATE '2024-01-31'` becomes a date
// literal and a malformed one fails during translation. Other types become a cast over the text.
Result<Expr, SqlError> translate_typed_string(const ps::ex::TypedString& ts) {
  // A value that is not an ordinary string is rendered back to SQL and may bring its quotes along,
  // which is why the loops below strip quote characters from both ends. They stop when the two
  // positions meet, so text made only of quotes becomes empty.
  std::string text = (ts.value.kind == ps::Literal::Kind::String) ? ts.value.text : ps::to_sql(ts.value);
  size_t b = 0, e = text.size();
  while (b < e && text[b] == '\'') ++b;
  while (e > b && text[e - 1] == '\'') --e;
  text = text.substr(b, e - b);
  const ps::TypeName& type = *ts.type;
  // Array types skip the direct parsers, which read a single value, and are then refused by
  // translate_data_type.
  if (type.array_dims == 0) {
    if (type.builtin == "DATE") return make_literal(Value::date(VIDU_TRY(parse_date(text))));
    if (is_time_type(type)) return make_literal(Value::time(VIDU_TRY(parse_time(text))));
    if (is_timestamp_type(type)) return make_literal(Value::timestamp(VIDU_TRY(parse_timestamp(text))));
    if (type.builtin == "INTERVAL") return make_literal(Value::interval(VIDU_TRY(parse_interval(text))));
  }
  DataType dt = VIDU_TRY(translate_data_type(type));
  return Expr{ex::Cast{make_literal(Value::text(text)), dt}};
}

// ESCAPE has to be known at translation time, so only a string literal is accepted; a parameter or
// computed value is refused.
Result<Expr, SqlError> translate_like_escape(const ps::Expr& e) {
  const auto* lit = e.as<ps::ex::Lit>();
  if (lit && lit->value.kind == ps::Literal::Kind::String) return make_literal(Value::text(lit->value.text));
  return Err{SqlError::unsupported("ESCAPE value: " + ps::to_sql(e))};
}

// Handles `x = ANY (...)` and `x < ALL (...)`. The operator is mapped with the common table and
// then narrowed to the six comparisons, so `x + ANY (...)` is a known operator but still refused.
Result<Expr, SqlError> translate_quantified(const ps::ex::Quantified& q) {
  VIDU_EXPR_DEPTH(1);
  Expr left = VIDU_TRY(translate_expr(*q.left));
  BinOp op = VIDU_TRY(translate_binary_op(q.op));
  switch (op) {
    case BinOp::Eq:
    case BinOp::NotEq:
    case BinOp::Lt:
    case BinOp::Gt:
    case BinOp::LtEq:
    case BinOp::GtEq: break;
    default:
      return Err{SqlError::unsupported(
          fmt::format("ANY/ALL only supports comparison operators, got {}", binop_name(op)))};
  }
  ex::QuantifiedOperand right;
  // A subquery is taken directly as a SelectStmt. Sending it through translate_expr would wrap it
  // as a ScalarSubquery, which is a different node from a set of rows to compare against.
  if (const auto* sq = q.right->as<ps::ex::Subquery>()) {
    right.node = Box<SelectStmt>(VIDU_TRY(translate_subquery(*sq->query)));
  } else {
    right.node = Box<Expr>(VIDU_TRY(translate_expr(*q.right)));
  }
  Quantifier quant = q.quant == ps::ex::Quantified::Quant::All ? Quantifier::All : Quantifier::Any;
  return Expr{ex::Quantified{std::move(left), op, quant, std::move(right)}};
}

// A run of one precedence level: left-deep BinaryOps, except long AND/OR runs,
// which are built balanced (both operators are associative) so that very long
// condition lists stay shallow.
constexpr size_t kBalanceThreshold = 64;

// Combines the half-open range [lo, hi), which must not be empty, by splitting it in the middle.
// Operand order is kept: five operands a to e split at 2 and then at 3, giving (a b) (c (d e)).
// The elements are moved out, so `xs` must not be used afterwards.
Result<Expr, SqlError> build_balanced(std::vector<Expr>& xs, size_t lo, size_t hi, BinOp op) {
  if (hi - lo == 1) return std::move(xs[lo]);
  size_t mid = lo + (hi - lo) / 2;
  Expr l = VIDU_TRY(build_balanced(xs, lo, mid, op));
  Expr r = VIDU_TRY(build_balanced(xs, mid, hi, op));
  return make_binary(std::move(l), op, std::move(r));
}

// Operator i joins operands i and i+1, so there is one operator fewer than operands. All operators
// are mapped before any operand is translated, so an unknown operator is reported ahead of a bad
// operand.
Result<Expr, SqlError> translate_chain(const ps::ex::Chain& c) {
  const size_t n = c.operands.size();
  // Most chains are short: their operators go into a buffer on the stack.
  BinOp small[8];
  std::vector<BinOp> large;
  BinOp* ops = small;
  if (c.ops.size() > std::size(small)) {
    large.resize(c.ops.size());
    ops = large.data();
  }
  // The outermost operator is mapped first, as a left-deep tree would be walked.
  for (size_t i = c.ops.size(); i-- > 0;) ops[i] = VIDU_TRY(translate_binary_op(c.ops[i]));
  // Holds only if every operator is the same one and it is AND or OR. A mixed run or an arithmetic
  // run such as `a - b - c` has to stay left-deep, since regrouping would change its meaning.
  bool same_logical = true;
  for (size_t i = 0; i < c.ops.size(); ++i)
    same_logical = same_logical && ops[i] == ops[0] && (ops[i] == BinOp::And || ops[i] == BinOp::Or);
  // Exactly 64 operands still take the left-deep path; 65 is the first count that is balanced.
  if (same_logical && n > kBalanceThreshold) {
    // Finds the height of the balanced tree, the smallest power of two that covers n. For 65
    // operands 2^6 = 64 is too small, so levels is 7; for 1000 operands it is 10. That height is
    // charged instead of the n - 1 levels of a left-deep tree.
    int levels = 1;
    while ((size_t{1} << levels) < n) ++levels;
    VIDU_EXPR_DEPTH(levels);
    std::vector<Expr> xs;
    xs.reserve(n);
    for (const auto& o : c.operands) xs.push_back(VIDU_TRY(translate_expr(o)));
    return build_balanced(xs, 0, n, ops[0]);
  }
  // Compared as size_t before the casts to int below, so a huge count cannot be narrowed to a
  // small or negative charge. A count of zero would wrap to the largest value and be refused here
  // as well.
  if (n - 1 > static_cast<size_t>(kMaxExprDepth)) return Err{expr_depth_error()};
  Expr acc;
  {
    // The first operand lies deepest, under all n - 1 operators: in `a + b + c` it is charged 2
    // levels. The extra block ends this charge before the loop makes its own; without it the two
    // would add up.
    VIDU_EXPR_DEPTH(static_cast<int>(n - 1));
    acc = VIDU_TRY(translate_expr(c.operands[0]));
  }
  for (size_t i = 1; i < n; ++i) {
    // Operand i has n - i operators above it in the finished tree. With n = 3, operand 1 is
    // charged 2 levels and operand 2 is charged 1, so the limit reflects the real depth although
    // the tree is built from the bottom up.
    VIDU_EXPR_DEPTH(static_cast<int>(n - i));
    Expr right = VIDU_TRY(translate_expr(c.operands[i]));
    acc = make_binary(std::move(acc), ops[i - 1], std::move(right));
  }
  return acc;
}

Result<Expr, SqlError> translate_unary(const ps::ex::Unary& u) {
  if (u.op == "-") {
    // The digits 9223372036854775808 alone exceed the 64-bit integer range and would become a
    // real, so the minus sign and the number are folded together to give the smallest integer
    // exactly. Other negative numbers, such as -5, stay a Neg node over a positive literal.
    if (const auto* lit = u.expr->as<ps::ex::Lit>();
        lit && lit->value.kind == ps::Literal::Kind::Number && lit->value.text == "9223372036854775808")
      return make_literal(Value::integer(std::numeric_limits<std::int64_t>::min()));
    Expr operand = VIDU_TRY(translate_expr(*u.expr));
    return Expr{ex::UnaryOp{UnaryOpKind::Neg, std::move(operand)}};
  }
  if (u.op == "NOT") {
    Expr operand = VIDU_TRY(translate_expr(*u.expr));
    return Expr{ex::UnaryOp{UnaryOpKind::Not, std::move(operand)}};
  }
  if (u.op == "PRIOR") return Err{SqlError::unsupported("expression: PRIOR " + ps::to_sql(*u.expr))};
  // Unary plus also ends here; the one place that accepts it is translate_order_by_item, which
  // handles it before calling translate_expr.
  return Err{SqlError::unsupported("unary op: " + u.op)};
}

// Translates the type before the operand, and folds text literals cast to JSON types into
// constants. All other casts stay as Cast nodes.
Result<Expr, SqlError> translate_cast(const ps::ex::Cast& c) {
  const ps::TypeName& type = *c.type;
  // A bare one-part name that is not a built-in type is only meaningful here in `NULL::some_name`,
  // which becomes a typed null record with the name's case kept. `vector` is excluded because
  // translate_data_type knows it. Any other operand falls through, and the unknown type is refused
  // there.
  if (type.builtin.empty() && type.name.size() == 1 && type.modifiers.empty() && type.array_dims == 0 &&
      type.zone == ps::TypeName::Zone::None) {
    const auto* lit = c.expr->as<ps::ex::Lit>();
    if (lit && lit->value.kind == ps::Literal::Kind::Null && !ascii_iequals(type.name[0].value, "vector"))
      return Expr{ex::TypedNullRecord{type.name[0].value}};
  }
  DataType dt = VIDU_TRY(translate_data_type(type));
  Expr x = VIDU_TRY(translate_expr(*c.expr));
  // The test looks at the translated operand, so a literal in parentheses qualifies too. Invalid
  // JSON text therefore fails during translation. The Json form keeps the original text, while
  // Jsonb is converted.
  if (const auto* lit = x.as<ex::Literal>(); lit && lit->value.is(ValueTag::Text)) {
    if (dt.tag == ValueTag::Json) {
      VIDU_TRY(validate_json_text(lit->value.as_text()));
      return make_literal(Value::json(lit->value.as_text()));
    }
    if (dt.tag == ValueTag::Jsonb) return make_literal(VIDU_TRY(json_text_to_jsonb(lit->value.as_text())));
  }
  return Expr{ex::Cast{std::move(x), dt}};
}

// Rewrites `EXTRACT(YEAR FROM d)` as a call with the field name as its first argument:
// EXTRACT('year', d). Several spellings share one word, for example DATE and DAY both give `day`,
// and singular MILLISECOND gives `milliseconds`.
Result<Expr, SqlError> translate_extract(const ps::ex::Extract& e) {
  static constexpr std::pair<std::string_view, std::string_view> kFields[] = {
      {"YEAR", "year"},
      {"MONTH", "month"},
      {"WEEK", "week"},
      {"DAY", "day"},
      {"DATE", "day"},
      {"HOUR", "hour"},
      {"MINUTE", "minute"},
      {"SECOND", "second"},
      {"CENTURY", "century"},
      {"DECADE", "decade"},
      {"DOW", "dow"},
      {"DOY", "doy"},
      {"EPOCH", "epoch"},
      {"ISODOW", "isodow"},
      {"ISOYEAR", "isoyear"},
      {"JULIAN", "julian"},
      {"MICROSECOND", "microseconds"},
      {"MICROSECONDS", "microseconds"},
      {"MILLENNIUM", "millennium"},
      {"MILLISECOND", "milliseconds"},
      {"MILLISECONDS", "milliseconds"},
      {"QUARTER", "quarter"}};
  std::string up = ascii_upper(e.field);
  // WEEK(weekday): the weekday does not change the field.
  const std::string_view key = up.rfind("WEEK(", 0) == 0 && up.back() == ')' ? std::string_view("WEEK") : up;
  for (auto [field, word] : kFields) {
    if (key == field) {
      // The operand is translated only after the field has matched, so an unknown field is
      // reported ahead of any error in the operand.
      Expr x = VIDU_TRY(translate_expr(*e.expr));
      std::vector<Expr> args;
      args.push_back(make_literal(Value::text(word)));
      args.push_back(std::move(x));
      return fn("EXTRACT", std::move(args));
    }
  }
  return Err{SqlError::invalid_extract_field(up)};
}

// Arguments are placed by position: `FROM 2 FOR 3` gives SUBSTR(s, 2, 3). When only FOR is given a
// start must be filled in, so `FOR 3` gives SUBSTR(s, 1, 3); otherwise the length would be read as
// the start.
Result<Expr, SqlError> translate_substring(const ps::ex::Substring& s) {
  std::vector<Expr> args;
  args.push_back(VIDU_TRY(translate_expr(*s.expr)));
  if (s.from) {
    args.push_back(VIDU_TRY(translate_expr(**s.from)));
  } else if (s.for_) {
    // SUBSTRING(s FOR n) takes the first n characters.
    args.push_back(make_literal(Value::integer(1)));
  }
  if (s.for_) args.push_back(VIDU_TRY(translate_expr(**s.for_)));
  return fn("SUBSTR", std::move(args));
}

// The side picks the function name, and the source text always goes first: `TRIM(LEADING 'x' FROM
// s)` becomes LTRIM(s, 'x'), the reverse of the written order. With no characters given, the call
// has one argument.
Result<Expr, SqlError> translate_trim(const ps::ex::Trim& t) {
  const char* name = t.where == ps::ex::Trim::Where::Leading    ? "LTRIM"
                     : t.where == ps::ex::Trim::Where::Trailing ? "RTRIM"
                                                                : "TRIM";
  std::vector<Expr> args;
  args.push_back(VIDU_TRY(translate_expr(*t.expr)));
  if (t.from_form) {
    if (t.what) args.push_back(VIDU_TRY(translate_expr(**t.what)));
  } else if (!t.comma_args.empty()) {
    args.push_back(VIDU_TRY(translate_expr(t.comma_args[0])));
  }
  return fn(name, std::move(args));
}

}  // namespace

// Children are translated depth first, and the first error leaves the visitor at once. Each visit
// charges one level; helpers such as translate_quantified and translate_function_call charge one
// more, so those nodes use two.
Result<Expr, SqlError> translate_expr(const ps::Expr& e) {
  VIDU_EXPR_DEPTH(1);
  return std::visit(
      [&](const auto& n) -> Result<Expr, SqlError> {
        using T = std::decay_t<decltype(n)>;
        namespace x = ps::ex;
        if constexpr (std::is_same_v<T, x::Name>) {
          // Names are lowercased whether or not they were quoted.
          if (n.parts.size() == 1) return make_column(ascii_lower(n.parts[0].value));
          std::string table;
          // Everything before the last part forms the table name, so `S.T.c` becomes table `s.t`
          // and column `c`.
          for (size_t i = 0; i + 1 < n.parts.size(); ++i) {
            if (i) table += '.';
            table += ascii_lower(n.parts[i].value);
          }
          return Expr{ex::QualifiedColumn{std::move(table), ascii_lower(n.parts.back().value)}};
        } else if constexpr (std::is_same_v<T, x::Lit>) {
          return translate_literal(n.value);
        } else if constexpr (std::is_same_v<T, x::TypedString>) {
          return translate_typed_string(n);
        } else if constexpr (std::is_same_v<T, x::Interval>) {
          return translate_interval_literal(n);
        } else if constexpr (std::is_same_v<T, x::Chain>) {
          return translate_chain(n);
        } else if constexpr (std::is_same_v<T, x::Unary>) {
          return translate_unary(n);
        } else if constexpr (std::is_same_v<T, x::IsTest>) {
          // Only the two null tests have a node of their own. Other IS tests are refused with the
          // whole expression printed in the message.
          if (n.kind == x::IsTest::Kind::Null) return Expr{ex::IsNull{VIDU_TRY(translate_expr(*n.expr))}};
          if (n.kind == x::IsTest::Kind::NotNull)
            return Expr{ex::IsNotNull{VIDU_TRY(translate_expr(*n.expr))}};
          return Err{unsupported_expr(e)};
        } else if constexpr (std::is_same_v<T, x::IsDistinct>) {
          Expr l = VIDU_TRY(translate_expr(*n.left));
          Expr r = VIDU_TRY(translate_expr(*n.right));
          return Expr{ex::IsDistinctFrom{std::move(l), std::move(r), n.negated}};
        } else if constexpr (std::is_same_v<T, x::Between>) {
          Expr v = VIDU_TRY(translate_expr(*n.expr));
          Expr lo = VIDU_TRY(translate_expr(*n.low));
          Expr hi = VIDU_TRY(translate_expr(*n.high));
          return Expr{ex::Between{std::move(v), std::move(lo), std::move(hi), n.negated}};
        } else if constexpr (std::is_same_v<T, x::InList>) {
          Expr v = VIDU_TRY(translate_expr(*n.expr));
          std::vector<Expr> list = VIDU_TRY(translate_expr_list(n.list));
          return Expr{ex::InList{std::move(v), std::move(list), n.negated}};
        } else if constexpr (std::is_same_v<T, x::InSubquery>) {
          Expr v = VIDU_TRY(translate_expr(*n.expr));
          SelectStmt sub = VIDU_TRY(translate_subquery(*n.query));
          return Expr{ex::InSubquery{std::move(v), std::move(sub), n.negated}};
        } else if constexpr (std::is_same_v<T, x::Like>) {
          if (n.kind != x::Like::Kind::Like && n.kind != x::Like::Kind::ILike)
            return Err{unsupported_expr(e)};
          if (n.any) return Err{unsupported_expr(e)};
          std::optional<Box<Expr>> esc;
          if (n.escape) esc = VIDU_TRY(translate_like_escape(**n.escape));
          Expr v = VIDU_TRY(translate_expr(*n.expr));
          Expr p = VIDU_TRY(translate_expr(*n.pattern));
          return Expr{ex::Like{std::move(v), std::move(p), std::move(esc), n.negated}};
        } else if constexpr (std::is_same_v<T, x::Quantified>) {
          return translate_quantified(n);
        } else if constexpr (std::is_same_v<T, x::Exists>) {
          return Expr{ex::Exists{VIDU_TRY(translate_subquery(*n.query)), n.negated}};
        } else if constexpr (std::is_same_v<T, x::Subquery>) {
          return Expr{ex::ScalarSubquery{VIDU_TRY(translate_subquery(*n.query))}};
        } else if constexpr (std::is_same_v<T, x::Case>) {
          ex::Case c;
          if (n.operand) c.operand = VIDU_TRY(translate_expr(**n.operand));
          // The list is flat, with conditions and results alternating: `WHEN a THEN b WHEN c THEN
          // d` is stored as a, b, c, d. The IIF and NULLIF rewrites in translate_function_call
          // fill it in the same pattern.
          c.conditions = VIDU_TRY(translate_expr_list(n.whens));
          if (n.else_result) c.else_result = VIDU_TRY(translate_expr(**n.else_result));
          return Expr{std::move(c)};
        } else if constexpr (std::is_same_v<T, x::Cast>) {
          return translate_cast(n);
        } else if constexpr (std::is_same_v<T, x::Extract>) {
          return translate_extract(n);
        } else if constexpr (std::is_same_v<T, x::Position>) {
          std::vector<Expr> args;
          // INSTR takes the text to search first, so the written order is turned round:
          // `POSITION('b' IN 'abc')` becomes INSTR('abc', 'b').
          args.push_back(VIDU_TRY(translate_expr(*n.haystack)));
          args.push_back(VIDU_TRY(translate_expr(*n.needle)));
          return fn("INSTR", std::move(args));
        } else if constexpr (std::is_same_v<T, x::Substring>) {
          return translate_substring(n);
        } else if constexpr (std::is_same_v<T, x::Trim>) {
          return translate_trim(n);
        } else if constexpr (std::is_same_v<T, x::AtTimeZone>) {
          std::vector<Expr> args;
          args.push_back(VIDU_TRY(translate_expr(*n.ts)));
          args.push_back(VIDU_TRY(translate_expr(*n.zone)));
          return fn("AT_TIMEZONE", std::move(args));
        } else if constexpr (std::is_same_v<T, x::Collate>) {
          Collation c = VIDU_TRY(translate_collation(n.collation));
          return Expr{ex::Collate{VIDU_TRY(translate_expr(*n.expr)), c}};
        } else if constexpr (std::is_same_v<T, x::Function>) {
          // Only the unquoted one-part name is refused. A quoted "convert" has a non-zero quote
          // mark and goes on as an ordinary function call.
          if (n.call->name.size() == 1 && n.call->name[0].quote == 0 &&
              ascii_iequals(n.call->name[0].value, "convert"))
            return Err{unsupported_expr(e)};
          return translate_function_call(*n.call);
        } else if constexpr (std::is_same_v<T, x::Array>) {
          return Expr{ex::ArrayLiteral{VIDU_TRY(translate_expr_list(n.elems))}};
        } else if constexpr (std::is_same_v<T, x::Nested>) {
          // Parentheses leave no node behind, because the tree shape already expresses the
          // grouping. They still cost a level of depth, so a long run of brackets runs into the
          // limit.
          return translate_expr(*n.expr);
        } else {
          // Overlay, Subscript, FieldAccess, Tuple, Grouping
          return Err{unsupported_expr(e)};
        }
      },
      e.node);
}

Result<std::vector<Expr>, SqlError> translate_expr_list(const std::vector<ps::Expr>& list) {
  std::vector<Expr> out;
  out.reserve(list.size());
  for (const auto& e : list) out.push_back(VIDU_TRY(translate_expr(e)));
  return out;
}

// Matches the text exactly, so word operators must arrive in upper case and without spaces. `<>`
// and `!=` give the same result. Both chains and quantified comparisons use this table, and the
// latter accept only part of it.
Result<BinOp, SqlError> translate_binary_op(std::string_view op) {
  static constexpr std::pair<std::string_view, BinOp> kOps[] = {{"+", BinOp::Add},
                                                                {"-", BinOp::Sub},
                                                                {"*", BinOp::Mul},
                                                                {"/", BinOp::Div},
                                                                {"%", BinOp::Mod},
                                                                {"||", BinOp::Concat},
                                                                {"=", BinOp::Eq},
                                                                {"<>", BinOp::NotEq},
                                                                {"!=", BinOp::NotEq},
                                                                {"<", BinOp::Lt},
                                                                {">", BinOp::Gt},
                                                                {"<=", BinOp::LtEq},
                                                                {">=", BinOp::GtEq},
                                                                {"AND", BinOp::And},
                                                                {"OR", BinOp::Or},
                                                                {"->", BinOp::JsonGet},
                                                                {"->>", BinOp::JsonGetText},
                                                                {"#>", BinOp::JsonPath},
                                                                {"#>>", BinOp::JsonPathText},
                                                                {"@>", BinOp::JsonContains},
                                                                {"<@", BinOp::JsonContainedBy},
                                                                {"?", BinOp::JsonHasKey},
                                                                {"?|", BinOp::JsonHasAnyKey},
                                                                {"?&", BinOp::JsonHasAllKeys},
                                                                {"#-", BinOp::JsonDeletePath},
                                                                {"@?", BinOp::JsonPathExists},
                                                                {"@@", BinOp::JsonPathMatch},
                                                                {"@?_tz", BinOp::JsonPathExistsTz},
                                                                {"@@_tz", BinOp::JsonPathMatchTz},
                                                                {"<->", BinOp::VectorL2},
                                                                {"<#>", BinOp::VectorInner},
                                                                {"<=>", BinOp::VectorCosine}};
  for (auto [text, b] : kOps)
    if (text == op) return b;
  return Err{SqlError::unsupported("binary op: " + std::string(op))};
}

// Compares without regard to case but keeps the original spelling for the message. A dotted name
// is joined first and so matches none of the three.
Result<Collation, SqlError> translate_collation(const ps::ObjectName& name) {
  std::string joined = object_name_to_string(name);
  std::string up = ascii_upper(joined);
  if (up == "BINARY") return Collation::Binary;
  if (up == "NOCASE") return Collation::NoCase;
  if (up == "RTRIM") return Collation::Rtrim;
  return Err{
      SqlError::unsupported(fmt::format("collation '{}' not supported (BINARY/NOCASE/RTRIM only)", joined))};
}

// A built-in type is looked up by name; otherwise the only accepted name is `vector`. Array types
// are refused before either test.
Result<DataType, SqlError> translate_data_type(const ps::TypeName& t) {
  auto refused = [&] { return Err{SqlError::unsupported("data type: " + ps::to_sql(t))}; };
  if (t.array_dims > 0) return refused();
  if (!t.builtin.empty()) {
    // Several SQL types share one tag: every integer width maps to Integer, and the zoned and
    // unzoned forms of time map alike. Modifiers are not consulted for built-in types, so
    // `VARCHAR(10)` is plain Text.
    static constexpr std::pair<std::string_view, ValueTag> kTypes[] = {{"CHARACTER", ValueTag::Text},
                                                                       {"CHAR", ValueTag::Text},
                                                                       {"VARCHAR", ValueTag::Text},
                                                                       {"TEXT", ValueTag::Text},
                                                                       {"STRING", ValueTag::Text},
                                                                       {"BLOB", ValueTag::Blob},
                                                                       {"BYTEA", ValueTag::Blob},
                                                                       {"FLOAT", ValueTag::Real},
                                                                       {"FLOAT4", ValueTag::Real},
                                                                       {"FLOAT64", ValueTag::Real},
                                                                       {"REAL", ValueTag::Real},
                                                                       {"DOUBLE", ValueTag::Real},
                                                                       {"DOUBLE PRECISION", ValueTag::Real},
                                                                       {"TINYINT", ValueTag::Integer},
                                                                       {"INT2", ValueTag::Integer},
                                                                       {"SMALLINT", ValueTag::Integer},
                                                                       {"INT", ValueTag::Integer},
                                                                       {"INT4", ValueTag::Integer},
                                                                       {"INT8", ValueTag::Integer},
                                                                       {"INTEGER", ValueTag::Integer},
                                                                       {"BIGINT", ValueTag::Integer},
                                                                       {"BOOL", ValueTag::Boolean},
                                                                       {"BOOLEAN", ValueTag::Boolean},
                                                                       {"DATE", ValueTag::Date},
                                                                       {"TIME", ValueTag::Time},
                                                                       {"TIMETZ", ValueTag::Time},
                                                                       {"TIMESTAMP", ValueTag::Timestamp},
                                                                       {"TIMESTAMPTZ", ValueTag::Timestamp},
                                                                       {"INTERVAL", ValueTag::Interval},
                                                                       {"JSON", ValueTag::Json},
                                                                       {"JSONB", ValueTag::Jsonb},
                                                                       {"TSVECTOR", ValueTag::TsVector},
                                                                       {"TSQUERY", ValueTag::TsQuery}};
    for (auto [name, tag] : kTypes)
      if (t.builtin == name) return DataType::of(tag);
    return refused();
  }
  if (t.name.size() == 1 && ascii_iequals(t.name[0].value, "vector")) {
    if (t.modifiers.size() != 1)
      return Err{SqlError::parse("VECTOR requires exactly one dimension argument")};
    std::string_view m = t.modifiers[0];
    if (!m.empty() && m[0] == '+') m.remove_prefix(1);
    // The 16-bit type sets the upper bound: 65535 parses, 65536 is out of range. A minus sign
    // fails too, since an unsigned parse does not accept one, while a leading plus was removed
    // above. Zero parses and gets its own message below.
    std::uint16_t dim = 0;
    auto [p, ec] = std::from_chars(m.data(), m.data() + m.size(), dim);
    if (m.empty() || ec != std::errc() || p != m.data() + m.size())
      return Err{SqlError::parse(
          fmt::format("VECTOR dimension must be a positive integer, got '{}'", t.modifiers[0]))};
    if (dim == 0) return Err{SqlError::parse("VECTOR dimension must be >= 1")};
    return DataType::vector(dim);
  }
  return refused();
}

// Reduces both interval spellings to a single text for parse_interval, so only a number or string
// literal can be used as the value.
Result<Expr, SqlError> translate_interval_literal(const ps::ex::Interval& iv) {
  const auto* lit = iv.value->as<ps::ex::Lit>();
  if (!lit)
    return Err{SqlError::invalid_interval_literal("unsupported inner expr: " + ps::to_sql(*iv.value))};
  if (lit->value.kind != ps::Literal::Kind::Number && lit->value.kind != ps::Literal::Kind::String)
    return Err{SqlError::invalid_interval_literal("unsupported inner value: " + ps::to_sql(lit->value))};
  std::string text = lit->value.text;
  std::string_view field = iv.leading_field;
  // A leading field is turned into a unit word after the value: `INTERVAL '3' DAY` is parsed as `3
  // days`. Text without a field is passed on unchanged and must name its own units. Clock text is
  // also left alone when the field is HOUR, so `INTERVAL '1:30' HOUR` is parsed as `1:30`, not
  // `1:30 hours`.
  if (!(text.find(':') != std::string::npos && (field.empty() || field == "HOUR")) && !field.empty()) {
    static constexpr std::pair<std::string_view, std::string_view> kUnits[] = {
        {"YEAR", "years"}, {"MONTH", "months"},   {"WEEK", "weeks"},    {"DAY", "days"},
        {"HOUR", "hours"}, {"MINUTE", "minutes"}, {"SECOND", "seconds"}};
    bool found = false;
    for (auto [f, unit] : kUnits) {
      if (field == f) {
        text += ' ';
        text += unit;
        found = true;
      }
    }
    if (!found)
      return Err{SqlError::invalid_interval_literal("unsupported leading field: " + std::string(field))};
  }
  return make_literal(Value::interval(VIDU_TRY(parse_interval(text))));
}

// ------------------------------------------------------------ function calls

namespace {

const char* clause_feature(ps::ArgClause::Kind k) {
  switch (k) {
    case ps::ArgClause::Kind::OrderBy: return "function argument ORDER BY";
    case ps::ArgClause::Kind::Limit: return "function argument LIMIT";
    case ps::ArgClause::Kind::IgnoreNulls:
    case ps::ArgClause::Kind::RespectNulls: return "function argument NULL treatment";
    case ps::ArgClause::Kind::Separator: return "function argument SEPARATOR";
    case ps::ArgClause::Kind::OnOverflow: return "function argument ON OVERFLOW";
    case ps::ArgClause::Kind::Having: return "function argument HAVING";
    case ps::ArgClause::Kind::JsonNull: return "function argument JSON NULL clause";
    case ps::ArgClause::Kind::Returning: return "function argument JSON RETURNING";
    case ps::ArgClause::Kind::Using: break;  // only CONVERT takes it, refused as a whole
  }
  return "function argument";
}

// Translates the arguments in order. `star` is written only for `COUNT(*)`, where the returned
// list is empty, so the caller must set it to false beforehand. The name has to be in upper case
// already for the COUNT test to match.
Result<std::vector<Expr>, SqlError> translate_function_args(const std::vector<ps::FunctionArg>& args,
                                                            const std::string& name, bool& star) {
  std::vector<Expr> out;
  for (const auto& a : args) {
    if (a.name) return Err{SqlError::unsupported("function arg type in " + name)};
    switch (a.kind) {
      case ps::FunctionArg::Kind::Expr: out.push_back(VIDU_TRY(translate_expr(**a.value))); break;
      case ps::FunctionArg::Kind::Wildcard:
        // Requires the star to be the only argument, so `COUNT(*, x)` and `SUM(*)` both end in the
        // error below.
        if (name == "COUNT" && args.size() == 1) {
          star = true;
          return std::vector<Expr>{};
        }
        return Err{SqlError::unsupported("wildcard must be the sole argument of COUNT, got " + name)};
      case ps::FunctionArg::Kind::QualifiedWildcard:
        return Err{SqlError::unsupported("function arg type in " + name)};
    }
  }
  return out;
}

// An absent offset is how the parser marks UNBOUNDED: `2 PRECEDING` becomes Preceding with offset
// 2, and a Preceding bound without a value becomes UnboundedPreceding.
Result<FrameBound, SqlError> translate_frame_bound(const ps::FrameBound& b) {
  FrameBound out;
  switch (b.kind) {
    case ps::FrameBound::Kind::CurrentRow: out.kind = FrameBound::Kind::CurrentRow; return out;
    case ps::FrameBound::Kind::Preceding:
      if (!b.offset) {
        out.kind = FrameBound::Kind::UnboundedPreceding;
        return out;
      }
      out.kind = FrameBound::Kind::Preceding;
      out.offset = VIDU_TRY(translate_expr(**b.offset));
      return out;
    case ps::FrameBound::Kind::Following:
      if (!b.offset) {
        out.kind = FrameBound::Kind::UnboundedFollowing;
        return out;
      }
      out.kind = FrameBound::Kind::Following;
      out.offset = VIDU_TRY(translate_expr(**b.offset));
      return out;
  }
  return out;
}

}  // namespace

Result<OrderByItem, SqlError> translate_order_by_item(const ps::OrderByExpr& item) {
  if (item.with_fill) return Err{SqlError::unsupported("ORDER BY WITH FILL")};
  OrderByItem o;
  // translate_unary refuses a plus sign, so it is peeled off here, and only when what remains
  // translates to a number literal. `ORDER BY +1` gives the same item as `ORDER BY 1`, while `+x`
  // is refused. `+(-1)` is refused too, because the negation is an operator node and not a
  // literal.
  if (const auto* u = item.expr->as<ps::ex::Unary>(); u && u->op == "+") {
    Expr inner = VIDU_TRY(translate_expr(*u->expr));
    const auto* lit = inner.as<ex::Literal>();
    if (!lit || !(lit->value.is(ValueTag::Integer) || lit->value.is(ValueTag::Real)))
      return Err{SqlError::unsupported("unary op: +")};
    o.expr = std::move(inner);
  } else {
    o.expr = VIDU_TRY(translate_expr(*item.expr));
  }
  // The direction is optional: a missing one counts as ascending, and only an explicit DESC sets
  // the flag. The NULLS choice is handed on as it came, without filling in a default.
  o.descending = item.asc.has_value() && !*item.asc;
  o.nulls_first = item.nulls_first;
  return o;
}

Result<std::vector<OrderByItem>, SqlError> translate_order_by_items(
    const std::vector<ps::OrderByExpr>& items) {
  std::vector<OrderByItem> out;
  out.reserve(items.size());
  for (const auto& i : items) out.push_back(VIDU_TRY(translate_order_by_item(i)));
  return out;
}

// Translates partitioning, ordering and then the frame. With no frame written, `w.frame` stays
// unset, leaving the default to whoever reads the spec.
Result<WindowSpec, SqlError> translate_window_spec(const ps::WindowSpec& spec) {
  if (spec.base) return Err{SqlError::unsupported("named base windows")};
  WindowSpec w;
  w.partition_by = VIDU_TRY(translate_expr_list(spec.partition_by));
  w.order_by = VIDU_TRY(translate_order_by_items(spec.order_by));
  if (spec.frame) {
    if (spec.frame->units == ps::WindowFrame::Units::Groups)
      return Err{SqlError::unsupported("GROUPS window frame")};
    WindowFrame f;
    f.units = spec.frame->units == ps::WindowFrame::Units::Rows ? FrameUnits::Rows : FrameUnits::Range;
    f.start = VIDU_TRY(translate_frame_bound(spec.frame->start));
    // The short form names only the start, so `ROWS 2 PRECEDING` is completed as 2 PRECEDING to
    // CURRENT ROW.
    if (spec.frame->end)
      f.end = VIDU_TRY(translate_frame_bound(*spec.frame->end));
    else
      f.end.kind = FrameBound::Kind::CurrentRow;
    w.frame = std::move(f);
  }
  return w;
}

// Goes from refusals to translation to classification: unsupported syntax first, then arguments
// and filter, then the rules that need to know whether this is an aggregate. Only after that is
// the result chosen, as a rewritten form, a plain function or a window function.
Result<Expr, SqlError> translate_function_call(const ps::FunctionCall& call) {
  VIDU_EXPR_DEPTH(1);
  std::string name = ascii_upper(object_name_to_string(call.name));
  const bool has_over = call.over.has_value() || call.over_name.has_value();
  // These are the window functions for which an explicit RESPECT NULLS is accepted. It is then
  // dropped, as the output has no field for it. IGNORE NULLS is refused for every function.
  const bool null_treatment_window =
      has_over && (name == "LAG" || name == "LEAD" || name == "FIRST_VALUE" || name == "LAST_VALUE");
  using NT = ps::FunctionCall::NullTreatment;
  if (call.parameters) return Err{SqlError::unsupported("parametric functions")};
  if (call.null_treatment == NT::Ignore || (call.null_treatment == NT::Respect && !null_treatment_window))
    return Err{SqlError::unsupported("function NULL treatment")};
  if (call.within_group) return Err{SqlError::unsupported("WITHIN GROUP")};
  if (call.args_kind == ps::FunctionCall::ArgsKind::Subquery)
    return Err{SqlError::unsupported("subquery in function")};
  // The null treatment may also be written inside the argument list, where it arrives as a clause.
  // RESPECT NULLS is skipped there for the four functions above; any other clause is refused. For
  // the rest of the functions the first clause is enough to refuse the call.
  if (null_treatment_window) {
    for (const auto& c : call.clauses) {
      if (c.kind == ps::ArgClause::Kind::RespectNulls) continue;
      return Err{SqlError::unsupported(clause_feature(c.kind))};
    }
  } else if (!call.clauses.empty()) {
    return Err{SqlError::unsupported(clause_feature(call.clauses[0].kind))};
  }
  const bool distinct = call.distinct;
  bool count_star = false;
  std::vector<Expr> args;
  if (call.args_kind == ps::FunctionCall::ArgsKind::List) {
    // `COUNT()` with no arguments is treated the same as `COUNT(*)`.
    if (name == "COUNT" && call.args.empty())
      count_star = true;
    else
      args = VIDU_TRY(translate_function_args(call.args, name, count_star));
  }
  // Comes after translation, so an invalid second argument still gives an error, and before
  // is_aggregate_call, which takes the argument count into account.
  if ((name == "CEIL" || name == "FLOOR") && args.size() > 1 && !has_over) args.resize(1);
  std::optional<Box<Expr>> filter;
  if (call.filter) filter = VIDU_TRY(translate_expr(**call.filter));
  const bool aggregate = is_aggregate_call(name, args.size());
  // The order settles which message wins: `COUNT(DISTINCT *) OVER ()` is reported as a DISTINCT
  // window function. After these checks, DISTINCT and FILTER survive only on aggregates without
  // OVER.
  if (distinct && has_over) return Err{SqlError::unsupported("DISTINCT window functions")};
  if (distinct && count_star) return Err{SqlError::unsupported("COUNT(DISTINCT *)")};
  if (distinct && !aggregate) return Err{SqlError::unsupported("DISTINCT on scalar expressions")};
  if (filter && has_over) return Err{SqlError::unsupported("aggregate FILTER in window functions")};
  if (filter && !aggregate) return Err{SqlError::unsupported("FILTER on scalar functions")};
  if (filter && expr_contains_aggregate(**filter, true))
    return Err{SqlError::unsupported("aggregate or window functions in FILTER")};
  if (!has_over) {
    if (count_star) {
      // CountStar has no place for a filter, so `COUNT(*) FILTER (...)` is expressed as a COUNT
      // function with no arguments.
      if (filter) return Expr{ex::Function{"COUNT", {}, false, std::move(filter)}};
      return Expr{ex::CountStar{}};
    }
    // `IIF(a, b, c)` becomes CASE WHEN a THEN b ELSE c END, which needs exactly three arguments.
    if (name == "IIF") {
      if (args.size() != 3) return Err{SqlError::parse("IIF requires exactly three arguments")};
      ex::Case c;
      c.conditions.push_back(std::move(args[0]));
      c.conditions.push_back(std::move(args[1]));
      c.else_result = std::move(args[2]);
      return Expr{std::move(c)};
    }
    if (name == "NULLIF") {
      if (args.size() != 2) return Err{SqlError::parse("NULLIF requires exactly two arguments")};
      ex::Case c;
      // `NULLIF(a, b)` becomes CASE WHEN a = b THEN NULL ELSE a END, so the first argument appears
      // twice. The copy has to be made before the next line moves the original into the
      // comparison.
      Expr a_copy = args[0];
      c.conditions.push_back(make_binary(std::move(args[0]), BinOp::Eq, std::move(args[1])));
      c.conditions.push_back(make_literal(Value::null()));
      c.else_result = std::move(a_copy);
      return Expr{std::move(c)};
    }
    if (name == "COALESCE") {
      if (args.empty()) return Err{SqlError::parse("COALESCE requires at least one argument")};
      return Expr{ex::Coalesce{std::move(args)}};
    }
    return Expr{ex::Function{std::move(name), std::move(args), distinct, std::move(filter)}};
  }
  // has_over means at least one of the two forms is present. Refusing the named one leaves the
  // inline one, so reading `call.over` below is valid. `COUNT(*) OVER (...)` arrives here with an
  // empty argument list.
  if (call.over_name) return Err{SqlError::unsupported("named windows")};
  WindowSpec spec = VIDU_TRY(translate_window_spec(*call.over));
  return Expr{ex::WindowFunction{std::move(name), std::move(args), std::move(spec)}};
}

}  // namespace viduvurar::sql
