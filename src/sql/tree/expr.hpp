// The engine's expression tree: what translation produces from the syntax
// tree and what the planner, the executors and the evaluator read.
//
// Nodes own their children outright (Box, vectors); copying a tree copies
// every node, and only the reference-counted Value payloads are shared.
// Translation bounds the depth (kMaxExprDepth), so the defaulted recursive
// copy and destruction stay shallow.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sql/box.hpp"
#include "sql/limits.hpp"
#include "sql/types/value.hpp"
#include "sql/types/value_set.hpp"

namespace viduvurar::sql {

struct Expr;
struct SelectStmt;

// The deepest expression translation builds (nested operators, calls, casts,
// subqueries) is kMaxExprDepth (sql/limits.hpp); deeper input is refused
// with a parse error.

enum class BinOp : std::uint8_t {
  Add,
  Sub,
  Mul,
  Div,
  Mod,
  Eq,
  NotEq,
  Lt,
  Gt,
  LtEq,
  GtEq,
  And,
  Or,
  Concat,
  JsonGet,
  JsonGetText,
  JsonPath,
  JsonPathText,
  JsonContains,
  JsonContainedBy,
  JsonHasKey,
  JsonHasAnyKey,
  JsonHasAllKeys,
  JsonDeletePath,
  JsonPathExists,
  JsonPathMatch,
  JsonPathExistsTz,
  JsonPathMatchTz,
  VectorL2,
  VectorInner,
  VectorCosine,
};
inline constexpr int kBinOpCount = 31;

enum class UnaryOpKind : std::uint8_t { Neg, Not };
enum class Quantifier : std::uint8_t { Any, All };
enum class FrameUnits : std::uint8_t { Rows, Range, Groups };

// The variant name ("Add") and the SQL text ("+") of an operator.
const char* binop_name(BinOp op) noexcept;
const char* binop_sql(BinOp op) noexcept;

struct OrderByItem {
  Box<Expr> expr;
  std::optional<std::string> output_name;
  std::optional<std::uint64_t> output_ordinal;
  bool descending = false;
  std::optional<bool> nulls_first;
};

struct FrameBound {
  enum class Kind : std::uint8_t { UnboundedPreceding, Preceding, CurrentRow, Following, UnboundedFollowing };
  Kind kind = Kind::CurrentRow;
  std::optional<Box<Expr>> offset;  // Preceding and Following only
};

struct WindowFrame {
  FrameUnits units = FrameUnits::Rows;
  FrameBound start;
  FrameBound end;
};

struct WindowSpec {
  std::vector<Expr> partition_by;
  std::vector<OrderByItem> order_by;
  std::optional<WindowFrame> frame;
};

// Which value types occur in the value set of InSet (one bit each).
struct ConversionFamilies {
  static constexpr std::uint8_t kDate = 0x01, kTime = 0x02, kTimestamp = 0x04, kInterval = 0x08, kText = 0x10,
                                kInteger = 0x20;
  std::uint8_t bits = 0;
};

namespace ex {

struct Literal {
  Value value;
};
struct BoundColumn {
  Value value;
  Collation collation = Collation::Binary;
};
struct InputRef {
  std::uint64_t index = 0;
  std::optional<Collation> collation;
};
struct Column {
  std::string name;
};
struct QualifiedColumn {
  std::string table;
  std::string column;
};
struct BinaryOp {
  Box<Expr> left;
  BinOp op = BinOp::Add;
  Box<Expr> right;
};
struct UnaryOp {
  UnaryOpKind op = UnaryOpKind::Neg;
  Box<Expr> expr;
};
struct IsNull {
  Box<Expr> expr;
};
struct IsNotNull {
  Box<Expr> expr;
};
struct Function {
  std::string name;  // ASCII upper case
  std::vector<Expr> args;
  bool distinct = false;
  std::optional<Box<Expr>> filter;
};
struct CountStar {};
struct InSubquery {
  Box<Expr> expr;
  Box<SelectStmt> subquery;
  bool negated = false;
};
struct InList {
  Box<Expr> expr;
  std::vector<Expr> list;
  bool negated = false;
};
struct Exists {
  Box<SelectStmt> subquery;
  bool negated = false;
};
struct ScalarSubquery {
  Box<SelectStmt> subquery;
};
struct InSet {
  Box<Expr> expr;
  ValueSet values;  // the non-NULL members, hashed once when the node is built
  ConversionFamilies families;
  bool has_null = false;
  bool negated = false;
  Collation collation = Collation::Binary;
};
struct Between {
  Box<Expr> expr, low, high;
  bool negated = false;
};
struct IsDistinctFrom {
  Box<Expr> left, right;
  bool negated = false;
};
struct Like {
  Box<Expr> expr, pattern;
  std::optional<Box<Expr>> escape;
  bool negated = false;
};
struct Case {
  std::optional<Box<Expr>> operand;
  std::vector<Expr> conditions;  // condition, result, condition, result, ...
  std::optional<Box<Expr>> else_result;
};
struct Coalesce {
  std::vector<Expr> args;
};
struct Cast {
  Box<Expr> expr;
  DataType data_type;
};
struct Parameter {
  std::uint64_t index = 1;
};
struct WindowFunction {
  std::string name;
  std::vector<Expr> args;
  Box<WindowSpec> spec;
};
struct Collate {
  Box<Expr> expr;
  Collation collation = Collation::Binary;
};
struct TypedNullRecord {
  std::string type_name;
};
struct ArrayLiteral {
  std::vector<Expr> elements;
};
struct QuantifiedOperand {
  // Subquery, or an array expression.
  std::variant<Box<SelectStmt>, Box<Expr>> node;
  bool is_subquery() const { return node.index() == 0; }
};
struct Quantified {
  Box<Expr> left;
  BinOp op = BinOp::Eq;
  Quantifier quantifier = Quantifier::Any;
  QuantifiedOperand right;
};

}  // namespace ex

struct Expr {
  using Node =
      std::variant<ex::Literal, ex::BoundColumn, ex::InputRef, ex::Column, ex::QualifiedColumn, ex::BinaryOp,
                   ex::UnaryOp, ex::IsNull, ex::IsNotNull, ex::Function, ex::CountStar, ex::InSubquery,
                   ex::InList, ex::Exists, ex::ScalarSubquery, ex::InSet, ex::Between, ex::IsDistinctFrom,
                   ex::Like, ex::Case, ex::Coalesce, ex::Cast, ex::Parameter, ex::WindowFunction, ex::Collate,
                   ex::TypedNullRecord, ex::ArrayLiteral, ex::Quantified>;
  Node node;

  template <class T>
  const T* as() const {
    return std::get_if<T>(&node);
  }
  template <class T>
  T* as() {
    return std::get_if<T>(&node);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(node);
  }
};

inline Expr make_literal(Value v) { return Expr{ex::Literal{std::move(v)}}; }
inline Expr make_column(std::string name) { return Expr{ex::Column{std::move(name)}}; }
inline Expr make_binary(Expr l, BinOp op, Expr r) {
  return Expr{ex::BinaryOp{std::move(l), op, std::move(r)}};
}

// The planner's normalised description of an expression.
struct ExprKey {
  enum class Kind : std::uint8_t { Literal, Column, Function, BinaryOp, UnaryOp, Cast, Collate, Other };
  Kind kind = Kind::Other;
  std::string text;  // Literal (debug form of the value), Column, Function name, Other (debug form)
  std::vector<ExprKey> operands;  // Function args, BinaryOp operands, the one operand of the others
  BinOp op = BinOp::Add;
  UnaryOpKind unary = UnaryOpKind::Neg;
  DataType data_type;
  Collation collation = Collation::Binary;
};

}  // namespace viduvurar::sql
