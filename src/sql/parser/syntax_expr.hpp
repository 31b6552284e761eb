// The syntax tree's expressions: identifiers, type names, literals, calls,
// window definitions and every expression node.
// Part of the syntax tree: include sql/parser/syntax_tree.hpp, which makes
// every node type complete.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sql/box.hpp"

namespace viduvurar::sql::parser {

struct Expr;
struct Query;
struct Statement;
struct SetExpr;
struct TableFactor;

// An identifier as written; `quote` is 0 for a bare word, '"' or '`'.
struct Ident {
  std::string value;
  char quote = 0;
  bool operator==(const Ident&) const = default;
};
using ObjectName = std::vector<Ident>;

// A type name. Built-in names carry their canonical upper-case spelling in
// `builtin` ("INTEGER", "DOUBLE PRECISION", "CHARACTER VARYING"); other names
// are kept in `name` as written.
struct TypeName {
  enum class Zone : uint8_t { None, With, Without };
  std::string builtin;
  ObjectName name;
  std::vector<std::string> modifiers;  // the parenthesised modifiers as written
  Zone zone = Zone::None;
  uint8_t array_dims = 0;  // trailing [] pairs
  bool operator==(const TypeName&) const = default;
};

struct Literal {
  enum class Kind : uint8_t {
    Number,        // text as written
    String,        // text is the content
    DollarString,  // text is the content, tag the $tag$ delimiter
    EString,       // text is the whole token as written (also N, X, B, U& strings)
    NString,
    XString,
    BString,
    UString,
    Boolean,  // text TRUE or FALSE
    Null,
    Placeholder,  // text as written: $1, $name, ?
  };
  Kind kind = Kind::Null;
  std::string text;
  std::string tag;
  bool operator==(const Literal&) const = default;
};

// One step of a path into a semi-structured value: [index], or .key (the
// first step of a:b is the key after the colon).
struct JsonPathStep {
  std::optional<Box<Expr>> index;
  Ident key;
  bool operator==(const JsonPathStep&) const = default;
};

struct OrderByExpr {
  Box<Expr> expr;
  std::optional<bool> asc;          // ASC true, DESC false
  std::optional<bool> nulls_first;  // NULLS FIRST true, NULLS LAST false
  bool with_fill = false;           // WITH FILL [FROM a] [TO b] [STEP c]
  std::optional<Box<Expr>> fill_from, fill_to, fill_step;
  bool operator==(const OrderByExpr&) const = default;
};

struct FrameBound {
  enum class Kind : uint8_t { CurrentRow, Preceding, Following };
  Kind kind = Kind::CurrentRow;
  std::optional<Box<Expr>> offset;  // absent: UNBOUNDED
  bool operator==(const FrameBound&) const = default;
};

struct WindowFrame {
  enum class Units : uint8_t { Rows, Range, Groups };
  Units units = Units::Rows;
  FrameBound start;
  std::optional<FrameBound> end;  // present for BETWEEN ... AND ...
  bool operator==(const WindowFrame&) const = default;
};

struct WindowSpec {
  std::optional<Ident> base;  // OVER (w ORDER BY ...)
  std::vector<Expr> partition_by;
  std::vector<OrderByExpr> order_by;
  std::optional<WindowFrame> frame;
  bool operator==(const WindowSpec&) const = default;
};

struct FunctionArg {
  enum class Kind : uint8_t { Expr, Wildcard, QualifiedWildcard };
  Kind kind = Kind::Expr;
  std::optional<Ident> name;  // named argument: name => value / name := value
  std::string named_op;
  std::optional<Box<Expr>> value;
  ObjectName qualifier;  // t of t.*
  bool operator==(const FunctionArg&) const = default;
};

// A clause written inside a call's parentheses after the arguments.
struct ArgClause {
  // OnOverflow: ON OVERFLOW ERROR | TRUNCATE [filler] WITH|WITHOUT COUNT;
  // Having: HAVING MAX|MIN expr; JsonNull: NULL|ABSENT ON NULL;
  // Returning: RETURNING type; Using: CONVERT(x USING charset), the
  // character set name as written in `word`.
  enum class Kind : uint8_t {
    OrderBy,
    Limit,
    IgnoreNulls,
    RespectNulls,
    Separator,
    OnOverflow,
    Having,
    JsonNull,
    Returning,
    Using
  };
  Kind kind = Kind::OrderBy;
  std::vector<OrderByExpr> order_by;
  std::optional<Box<Expr>> value;
  std::string word;  // ERROR/TRUNCATE, MAX/MIN, NULL/ABSENT, the charset of USING
  std::string tail;  // WITH COUNT / WITHOUT COUNT
  std::optional<TypeName> type;
  bool operator==(const ArgClause&) const = default;
};

struct FunctionCall {
  enum class ArgsKind : uint8_t { None, List, Subquery };
  enum class NullTreatment : uint8_t { None, Ignore, Respect };
  ObjectName name;
  ArgsKind args_kind = ArgsKind::List;
  std::optional<std::vector<FunctionArg>> parameters;  // f(params)(args)
  std::optional<std::string> to_field;                 // CEIL(x TO DAY), FLOOR(x TO DAY)
  bool distinct = false;
  bool all = false;
  std::vector<FunctionArg> args;
  std::optional<Box<Query>> subquery;
  std::vector<ArgClause> clauses;
  std::optional<Box<Expr>> filter;
  NullTreatment null_treatment = NullTreatment::None;
  std::optional<std::vector<OrderByExpr>> within_group;
  std::optional<Ident> over_name;  // OVER w
  std::optional<WindowSpec> over;  // OVER (...)
  bool operator==(const FunctionCall&) const = default;
};

namespace ex {

struct Name {  // identifier or compound identifier
  ObjectName parts;
  bool operator==(const Name&) const = default;
};
struct Lit {
  Literal value;
  bool operator==(const Lit&) const = default;
};
struct TypedString {  // DATE '...'
  Box<TypeName> type;
  Literal value;
  bool operator==(const TypedString&) const = default;
};
struct Interval {
  Box<Expr> value;
  std::string_view leading_field;  // upper case (static text), empty when absent
  std::optional<uint32_t> leading_precision;
  std::string_view last_field;
  std::optional<uint32_t> fractional_precision;
  bool operator==(const Interval&) const = default;
};
// A run of binary operators of one precedence level, left-associative:
// operands[0] ops[0] operands[1] ops[1] ... Chains keep long operator runs
// flat so that no walk over them recurses per operator.
struct Chain {
  std::vector<Expr> operands;
  std::vector<std::string> ops;  // "AND", "OR", "+", "<#>", "OPERATOR(s.+)", ...
  uint8_t level = 0;
  bool operator==(const Chain&) const = default;
};
struct Unary {
  std::string op;  // NOT, -, +, ~, ...
  Box<Expr> expr;
  bool operator==(const Unary&) const = default;
};
struct IsTest {
  enum class Kind : uint8_t {
    Null,
    NotNull,
    True,
    NotTrue,
    False,
    NotFalse,
    Unknown,
    NotUnknown,
    Normalized,
    NotNormalized
  };
  Box<Expr> expr;
  Kind kind = Kind::Null;
  bool operator==(const IsTest&) const = default;
};
struct IsDistinct {
  Box<Expr> left, right;
  bool negated = false;  // IS NOT DISTINCT FROM
  bool operator==(const IsDistinct&) const = default;
};
struct Between {
  Box<Expr> expr, low, high;
  bool negated = false;
  bool operator==(const Between&) const = default;
};
struct InList {
  Box<Expr> expr;
  std::vector<Expr> list;
  bool negated = false;
  bool operator==(const InList&) const = default;
};
struct InSubquery {
  Box<Expr> expr;
  Box<Query> query;
  bool negated = false;
  bool operator==(const InSubquery&) const = default;
};
struct Like {
  enum class Kind : uint8_t { Like, ILike, Similar, Regexp, RLike };
  Box<Expr> expr, pattern;
  std::optional<Box<Expr>> escape;
  Kind kind = Kind::Like;
  bool negated = false;
  bool any = false;  // x LIKE ANY (...)
  bool operator==(const Like&) const = default;
};
struct Quantified {
  enum class Quant : uint8_t { Any, Some, All };
  Box<Expr> left;
  std::string op;
  Quant quant = Quant::Any;
  Box<Expr> right;  // a Subquery node or any other expression
  bool operator==(const Quantified&) const = default;
};
struct Exists {
  Box<Query> query;
  bool negated = false;
  bool operator==(const Exists&) const = default;
};
struct Subquery {
  Box<Query> query;
  bool operator==(const Subquery&) const = default;
};
struct WhenThen;
struct Case {
  std::optional<Box<Expr>> operand;
  std::vector<Expr> whens;  // condition, result, condition, result, ...
  std::optional<Box<Expr>> else_result;
  bool operator==(const Case&) const = default;
};
struct Cast {
  enum class Kind : uint8_t { Cast, DoubleColon, TryCast };
  Kind kind = Kind::Cast;
  Box<Expr> expr;
  Box<TypeName> type;
  std::optional<Box<Expr>> format;  // CAST(x AS t FORMAT f)
  bool operator==(const Cast&) const = default;
};
struct Extract {
  std::string field;  // as written
  Box<Expr> expr;
  bool operator==(const Extract&) const = default;
};
struct Position {
  Box<Expr> needle, haystack;
  bool operator==(const Position&) const = default;
};
struct Substring {
  Box<Expr> expr;
  std::optional<Box<Expr>> from, for_;
  bool comma_form = false;
  bool operator==(const Substring&) const = default;
};
struct Trim {
  enum class Where : uint8_t { None, Both, Leading, Trailing };
  Box<Expr> expr;
  Where where = Where::None;
  std::optional<Box<Expr>> what;  // the characters of the FROM form
  std::vector<Expr> comma_args;   // TRIM(s, c, ...)
  bool from_form = false;
  bool operator==(const Trim&) const = default;
};
struct Overlay {
  Box<Expr> expr, what, from;
  std::optional<Box<Expr>> for_;
  bool operator==(const Overlay&) const = default;
};
struct AtTimeZone {
  Box<Expr> ts, zone;
  bool operator==(const AtTimeZone&) const = default;
};
struct Collate {
  Box<Expr> expr;
  ObjectName collation;
  bool operator==(const Collate&) const = default;
};
struct Function {
  Box<FunctionCall> call;
  bool operator==(const Function&) const = default;
};
struct Array {
  std::vector<Expr> elems;
  bool keyword = true;  // ARRAY[...] or the bare [...]
  bool operator==(const Array&) const = default;
};
struct Subscript {
  Box<Expr> expr;
  std::optional<Box<Expr>> lower, upper;
  bool slice = false;
  bool operator==(const Subscript&) const = default;
};
struct FieldAccess {  // (expr).field
  Box<Expr> expr;
  Ident field;
  bool operator==(const FieldAccess&) const = default;
};
struct Tuple {  // (a, b)
  std::vector<Expr> items;
  bool operator==(const Tuple&) const = default;
};
struct Nested {  // (expr)
  Box<Expr> expr;
  bool operator==(const Nested&) const = default;
};
// A form of other dialects that translation refuses by name: x IN UNNEST(...),
// x MEMBER OF(...), x IS NFC NORMALIZED, the (+) outer-join marker and
// MATCH (...) AGAINST (...). The operand before it, if any, is parsed; the
// rest is kept as its canonical token text.
struct Refused {
  std::optional<Box<Expr>> left;
  std::string text;
  bool operator==(const Refused&) const = default;
};
// LAMBDA x, y: body of other dialects.
struct Lambda {
  std::vector<Ident> params;
  Box<Expr> body;
  bool operator==(const Lambda&) const = default;
};
// {key: value, ...} and MAP {key: value, ...} of other dialects. The keys of
// the brace form are names or strings; MAP keys are expressions.
struct Dictionary {
  bool map = false;
  std::vector<Expr> entries;  // key, value, key, value, ...
  bool operator==(const Dictionary&) const = default;
};
// a:b.c[0] of other dialects: `steps[0]` is the key after the colon.
struct JsonAccess {
  Box<Expr> base;
  std::vector<JsonPathStep> steps;
  bool operator==(const JsonAccess&) const = default;
};
struct Grouping {  // GROUPING SETS / CUBE / ROLLUP in GROUP BY
  enum class Kind : uint8_t { Sets, Cube, Rollup };
  Kind kind = Kind::Sets;
  std::vector<std::vector<Expr>> sets;
  bool operator==(const Grouping&) const = default;
};

}  // namespace ex

struct Expr {
  using Node = std::variant<ex::Name, ex::Lit, ex::TypedString, ex::Interval, ex::Chain, ex::Unary,
                            ex::IsTest, ex::IsDistinct, ex::Between, ex::InList, ex::InSubquery, ex::Like,
                            ex::Quantified, ex::Exists, ex::Subquery, ex::Case, ex::Cast, ex::Extract,
                            ex::Position, ex::Substring, ex::Trim, ex::Overlay, ex::AtTimeZone, ex::Collate,
                            ex::Function, ex::Array, ex::Subscript, ex::FieldAccess, ex::Tuple, ex::Nested,
                            ex::Grouping, ex::Refused, ex::JsonAccess, ex::Dictionary, ex::Lambda>;
  Node node;
  bool operator==(const Expr&) const = default;

  template <class T>
  const T* as() const {
    return std::get_if<T>(&node);
  }
  template <class T>
  T* as() {
    return std::get_if<T>(&node);
  }
};

}  // namespace viduvurar::sql::parser
