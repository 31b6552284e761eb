// The expression evaluator: the Value of one expression for one row.
//
// A tree walk: each node evaluates its operands (left to right) and applies
// its rule; operators, collations, LIKE, IN, BETWEEN, CASE, casts and scalar
// functions are delegated. The first error ends the evaluation; nothing is
// partially written. Subquery nodes must have been replaced by the executor
// (values, value lists, ARRAY expressions or input slots); one that arrives
// here is refused as an internal error.
//
// Zone installation: when the RowContext carries a zone, eval_expr installs
// it as the statement context for the evaluation (once per RowContext: the
// installed-row-context marker makes nested evaluations skip it) and a scope
// guard restores the previous slots however the evaluation ends.
//
// Deliberate rules: AND and OR always evaluate both operands (FALSE AND
// (1/0 = 1) fails), except that FALSE AND x and TRUE OR x pass over an error
// a subquery in x raised where its value was read (SqlError::from_subquery),
// and so does BETWEEN in its upper bound for a value below the lower one;
// COALESCE, IN lists and CASE stop at the first decisive operand. The evaluator keeps no state and holds no lock.
#pragma once

#include <span>
#include <string_view>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/eval/collation.hpp"
#include "sql/eval/function_names.hpp"
#include "sql/eval/row_context.hpp"
#include "sql/tree/tree.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::eval {

ValueResult eval_expr(const sql::Expr& e, const EvalContext& ctx);
ValueResult eval_node(const sql::Expr& e, const EvalContext& ctx);

// An expression over one row of `scope`'s layout (row_context) under the
// run's parameters, without input slots.
inline ValueResult eval_in_row(const sql::Expr& e, const ColumnScope& scope, std::span<const sql::Value> row,
                               std::span<const sql::Value> params, const CancelToken* cancel) {
  const RowContext rc = row_context(scope, row, params, cancel);
  return eval_expr(e, EvalContext{rc, nullptr});
}

// An expression that reads no row: a fresh context with the empty scope.
inline ValueResult eval_with_fresh_context(const sql::Expr& e, std::span<const sql::Value> params,
                                           const CancelToken* cancel) {
  return eval_in_row(e, empty_column_scope(), {}, params, cancel);
}

// IN, BETWEEN and CASE over the evaluator.
ValueResult eval_in_list(const sql::Expr& tested, const sql::Value& value, std::span<const sql::Expr> items,
                         const EvalContext& ctx, bool negated);
// The IN set of a materialised one-column subquery: its non-NULL values
// hashed once, whether a NULL was among them, and the type families present.
sql::ex::InSet build_in_set(sql::Expr tested, std::span<const sql::Value> values, bool negated,
                            sql::Collation collation);
ValueResult eval_in_set(const sql::Value& value, const sql::ex::InSet& set, OptCollation collation);
// Whether a non-NULL value equals one non-NULL member of an IN set, as
// eval_in_set decides it for the set of that member alone (the value set's
// equality, or the collated one where a conversion or collation may apply).
Result<bool, sql::SqlError> in_set_member_equals(const sql::Value& value, const sql::Value& member,
                                                 OptCollation collation);
ValueResult eval_between(const sql::Value& value, const sql::Value& low, const sql::Value& high, bool negated,
                         OptCollation low_collation, OptCollation high_collation);
// True for an INTERVAL, and for an ARRAY holding one at any depth.
bool value_contains_interval(const sql::Value& v) noexcept;
// The grouping and DISTINCT key form of a value: TEXT folded or trimmed for
// NOCASE / RTRIM, an INTERVAL in its normal form (1 month equals 30 days), an
// ARRAY holding an INTERVAL rebuilt element by element; anything else as is.
sql::Value normalize_key_value(sql::Value v, sql::Collation collation);
ValueResult eval_case(const sql::ex::Case& node, const EvalContext& ctx);
// Whether a searched CASE takes the branch of a WHEN with this value: a
// non-zero INTEGER or BOOLEAN, or any other non-NULL value.
bool when_holds(const sql::Value& v) noexcept;

// The scalar-function dispatcher: evaluates the arguments, recognises the
// name, checks the count, applies the NULL rule and the argument checks,
// then computes or hands over.
ValueResult eval_scalar_function(std::string_view name, std::span<const sql::Expr> args,
                                 const EvalContext& ctx);
// Whether the dispatch of `f` reads its argument expressions as well as
// their values (MIN, MAX, LEAST and GREATEST take their collation there).
bool reads_argument_expressions(ScalarFunction f) noexcept;
// The dispatcher's work after the arguments are evaluated (count, NULL rule,
// checks, computation), for a function that does not read its argument
// expressions; `name` is the call's spelling, for the messages. The
// arguments are only read, and may view bytes they do not own.
ValueResult call_scalar_function(ScalarFunction f, std::string_view name, std::span<const sql::Value> args,
                                 const CancelToken* cancel);

}  // namespace viduvurar::eval
