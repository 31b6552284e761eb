// A WHERE filter compiled once for a scan, so that every row is tested
// without looking a column name up.
//
// The program is a flat array of nodes (children by index, the root last):
//
//   Const     a copy of a literal's (or bound column's) value
//   Slot      the row's value at a resolved column position
//   Param     the N-th (1-based) parameter of the statement, when the statement
//             has no such parameter at compile time (a parameter it has is a Const)
//   Infix     a binary operator over two children, with the collation the
//             evaluator would pick for the two operand expressions
//   Prefix    a unary operator over one child
//   NullCheck / NotNullCheck   IS [NOT] NULL of one child
//   Case      a searched CASE: WHEN/THEN children in pairs, an optional ELSE
//   InList    [NOT] IN over a list of children, a collation per item
//   Between   [NOT] BETWEEN of three children, a collation per bound
//   Fallback  any other expression, evaluated by the general evaluator over
//             a copy whose column references are bound to positions
//
// Evaluation gives the same value or error as the general evaluator on the
// original expression (operands left before right, the first error wins):
// it calls the same operator and evaluator routines. A column that does not
// resolve is a Fallback, so its error is the evaluator's. The program owns
// copies of everything it reads and is read-only after compilation; one
// program serves every row of one scan.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/eval/collation.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/tree/tree.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::exec {

class ScanFilterProgram {
 public:
  enum class Kind : std::uint8_t {
    Const, Slot, Param, Infix, Prefix, NullCheck, NotNullCheck, Case, InList, Between, Fallback
  };
  struct Node {
    Kind kind = Kind::Const;
    sql::BinOp op = sql::BinOp::Eq;
    sql::UnaryOpKind unary = sql::UnaryOpKind::Neg;
    eval::OptCollation collation;
    std::uint32_t left = 0;   // Infix, Prefix, checks, InList, Between: first child; Slot: position;
                              // Fallback: expression index; Case: first entry in `lists_`
    std::uint32_t right = 0;  // Infix: right child; Case, InList: entries in `lists_`
    std::uint32_t list = 0;   // InList: first entry in `lists_`; Between: the low and high children there
    bool negated = false;     // InList, Between; Case: has an ELSE (the last entry)
    eval::OptCollation high_collation;  // Between
    std::uint64_t param = 0;  // Param
    sql::Value constant;      // Const
  };

  // The scope must be the one the scanned rows are laid out by; it is
  // borrowed for the Fallback evaluations and must outlive the program.
  static ScanFilterProgram compile(const sql::Expr& filter, const eval::ColumnScope& scope);

  Result<sql::Value, sql::SqlError> eval(std::span<const sql::Value> row, const CancelToken* cancel) const {
    return eval_node(static_cast<std::uint32_t>(nodes_.size() - 1), row, cancel);
  }
  // The filter truth rule over the result: BOOLEAN TRUE, a non-zero
  // INTEGER or any other non-NULL value passes.
  Result<bool, sql::SqlError> passes(std::span<const sql::Value> row, const CancelToken* cancel) const;

  std::span<const Node> nodes() const noexcept { return nodes_; }

 private:
  std::uint32_t add(const sql::Expr& e);
  Result<sql::Value, sql::SqlError> eval_node(std::uint32_t at, std::span<const sql::Value> row,
                                              const CancelToken* cancel) const;
  Result<const sql::Value*, sql::SqlError> operand(std::uint32_t at, std::span<const sql::Value> row,
                                                   const CancelToken* cancel, sql::Value& held) const;

  const eval::ColumnScope* scope_ = nullptr;
  Result<sql::Value, sql::SqlError> eval_list_node(const Node& n, std::span<const sql::Value> row,
                                                   const CancelToken* cancel) const;

  std::vector<Node> nodes_;
  std::vector<sql::Expr> fallbacks_;
  std::vector<std::uint32_t> lists_;               // children of Case, InList and Between
  std::vector<eval::OptCollation> list_collations_;  // per InList item, beside `lists_`
};

}  // namespace viduvurar::exec
