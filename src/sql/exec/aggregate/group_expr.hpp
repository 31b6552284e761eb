// Evaluation of an expression over one group of rows (a SELECT item, the
// HAVING condition or an ORDER BY key of a grouped query).
//
// substitute_aggregates prepares an expression once per statement: every
// aggregate call (a Function that is_aggregate_call accepts, and COUNT(*))
// that the walk reaches is moved into the list of calls and replaced by a
// reference to an aggregate slot (InputRef kAggregateSlotBase + its number,
// no collation, as a literal has none). Per group, eval_group_expr computes
// every call over the group's rows with compute_aggregate (COUNT(*) is the
// row count) in list order, the first error ending it, and evaluates the
// substituted expression against the group's first row (a row of `width`
// NULLs for an empty group); a slot provider answers the aggregate slots and
// hands every other slot to the statement's own provider. So no tree is
// copied per group.
//
// The walk descends into the operands of BinaryOp, UnaryOp, IsNull,
// IsNotNull, Cast, Collate, IsDistinctFrom and Like (not its escape), the
// arguments of a non-aggregate Function (not its FILTER), the operand and
// items of InList, the operand of InSubquery, InSet and Quantified, the three
// operands of Between, all parts of Case, and the elements of Coalesce and
// ArrayLiteral. Aggregate arguments and FILTERs, subqueries and window calls
// are left as written: an aggregate inside a subquery belongs to it. The same
// call written twice is two calls, each computed.
//
// eval_on_output_row evaluates an expression against an output row under
// the output scope (the HAVING retry on output names). Aggregates are not
// computed there. When the statement has a slot provider it stays reachable,
// seeing the group's first input row (or the NULL row) as its current row.
#pragma once

#include <vector>

#include "sql/exec/aggregate/compute_aggregate.hpp"

namespace viduvurar::exec {

inline constexpr std::uint64_t kAggregateSlotBase = std::uint64_t{1} << 62;

struct GroupExpr {
  sql::Expr substituted;
  std::vector<sql::Expr> calls;  // in depth-first order; call k is read through slot base + k
};

GroupExpr substitute_aggregates(const sql::Expr& e);

// COUNT(*) or one aggregate call over the group.
AggResult compute_group_call(const sql::Expr& call, GroupRows group, const AggregateEnv& env);

AggResult eval_group_expr(const GroupExpr& e, GroupRows group, const AggregateEnv& env, std::size_t width);

AggResult eval_on_output_row(const sql::Expr& e, const eval::ColumnScope& output_scope,
                             std::span<const Value> output_row, GroupRows group, const AggregateEnv& env,
                             std::size_t width);

}  // namespace viduvurar::exec
