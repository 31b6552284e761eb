/*
 * Computes one aggregate call for one group by turning rows into values and handing those to the
 * aggregate routines. The filter narrows the row list first, then the argument is read for each
 * remaining row, DISTINCT thins the values, and the name picks the routine. One RowEvaluator
 * serves the filter and the arguments, its context built once and its row replaced for each
 * evaluation. The order of the steps also decides which error is reported when several apply.
 */
#include "sql/exec/aggregate/compute_aggregate.hpp"

#include <fmt/format.h>

#include <string>

#include "sql/eval/run_parameters.hpp"
#include "sql/eval/collation.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/translate/translate_expr.hpp"

namespace viduvurar::exec {

using sql::ValueTag;

// A name that does not resolve gives nullopt rather than an error, so the evaluator gets the
// expression and reports the problem itself. With a slot provider present, an InputRef may stand
// for something other than a row position and is left to the evaluator too.
std::optional<std::size_t> direct_column(const sql::Expr& e, const eval::ColumnScope& scope,
                                         const eval::InputSlotProvider* slots) {
  if (const auto* c = e.as<sql::ex::Column>()) {
    auto pos = eval::resolve_column(scope, c->name);
    if (pos.ok()) return *pos;
  } else if (const auto* r = e.as<sql::ex::InputRef>(); r && !slots) {
    return static_cast<std::size_t>(r->index);
  }
  return std::nullopt;
}

// Kinds outside the listed cases count as true whatever they hold, so REAL 0.0 passes.
bool predicate_true(const Value& v) noexcept {
  switch (v.tag()) {
    case ValueTag::Null:
      return false;
    case ValueTag::Integer:
    case ValueTag::Boolean:
      return v.i64_unchecked() != 0;
    default:
      return true;
  }
}

namespace {

// Evaluates expressions against one group row at a time.
class RowEvaluator {
 public:
  // Keeps a reference to `env`, which must outlive the evaluator.
  explicit RowEvaluator(const AggregateEnv& env)
      : env_(env), ctx_(eval::statement_row_context(env.row_template, *env.scope, env.params, env.token)) {}
  AggResult eval(const sql::Expr& e, const std::vector<Value>& row) {
    ctx_.row = row;
    return eval::eval_expr(e, eval::EvalContext{ctx_, env_.slots});
  }
  // As eval, reading a bare column at `direct` straight from the row.
  AggResult eval(const sql::Expr& e, std::optional<std::size_t> direct, const std::vector<Value>& row) {
    // A position past the end of a short row falls back to the evaluator instead of reading out of
    // range.
    if (direct && *direct < row.size()) return row[*direct];
    return eval(e, row);
  }

 private:
  const AggregateEnv& env_;
  eval::RowContext ctx_;
};

// Used for both DISTINCT and MIN/MAX, so the two agree on which texts are equal; an argument
// without a collation compares as Binary.
Collation argument_collation(const sql::Expr& arg, const eval::ColumnScope& scope) {
  return eval::expr_collation_any(arg, scope).value_or(Collation::Binary);
}

// The call's shape is checked before the empty test, so a wrong argument count or DISTINCT fails
// even for an empty group.
AggResult object_aggregate(const std::string& name, const AggregateCall& call, GroupRows kept,
                           const AggregateEnv& env, RowEvaluator& ev) {
  if (call.args.size() != 2) return Err{SqlError::unsupported(fmt::format("{} requires 2 arguments", name))};
  if (call.distinct) return Err{SqlError::unsupported(fmt::format("DISTINCT not supported with {}", name))};
  if (kept.empty()) return Value::null();
  std::vector<std::pair<Value, Value>> pairs;
  pairs.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    VIDU_TRY(poll_at(i, env.token));
    Value key = VIDU_TRY(ev.eval(call.args[0], *kept[i]));
    Value value = VIDU_TRY(ev.eval(call.args[1], *kept[i]));
    pairs.emplace_back(std::move(key), std::move(value));
  }
  // Tested after the pairs are evaluated, so an argument's own error is reported first.
  if (!env.json) return Err{SqlError::unsupported(fmt::format("JSON conversion for {}", name))};
  return env.json->json_object_from_pairs(pairs, name == "JSONB_OBJECT_AGG", env.token);
}

}  // namespace

AggResult compute_aggregate(const AggregateCall& call, GroupRows rows, const AggregateEnv& env) {
  RowEvaluator ev(env);

  // 1. FILTER.
  std::vector<const std::vector<Value>*> filtered;
  // Runs before the name and argument count are looked at, so a failing filter hides an
  // unsupported call.
  if (call.filter) {
    filtered.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      VIDU_TRY(poll_at(i, env.token));
      const Value cond = VIDU_TRY(ev.eval(*call.filter, *rows[i]));
      if (predicate_true(cond)) filtered.push_back(rows[i]);
    }
    // `rows` now views `filtered`, which is declared outside this block because the later steps
    // still read through it.
    rows = filtered;
  }

  // 2.-5. The name, the object aggregates, COUNT(*) and the argument count.
  const std::string name = sql::ascii_upper(call.name);
  if (name == "JSON_OBJECT_AGG" || name == "JSONB_OBJECT_AGG") return object_aggregate(name, call, rows, env, ev);
  // Has to come before the argument count test, which would refuse a call with no arguments. It
  // counts rows, not values, after the filter.
  if (name == "COUNT" && call.args.empty()) return Value::integer(static_cast<std::int64_t>(rows.size()));
  if (call.args.size() != 1) return Err{SqlError::unsupported(fmt::format("{} with {} args", name, call.args.size()))};

  // 6. The argument values, NULLs kept.
  const sql::Expr& arg = call.args[0];
  // Decided once for the group, so a bare column costs one copy per row and no evaluation.
  const std::optional<std::size_t> direct = direct_column(arg, *env.scope, env.slots);
  std::vector<Value> values;
  values.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    VIDU_TRY(poll_at(i, env.token));
    values.push_back(VIDU_TRY(ev.eval(arg, direct, *rows[i])));
  }

  // 7. DISTINCT.
  const Collation collation = argument_collation(arg, *env.scope);
  if (call.distinct) values = VIDU_TRY(distinct_values(std::move(values), collation, env.token));

  // 8. Dispatch.
  if (name == "COUNT") return aggregate_count(values, env.token);
  if (name == "SUM") return aggregate_sum(values, env.token);
  if (name == "AVG") return aggregate_avg(values, env.token);
  if (name == "MIN") return aggregate_min_max(values, true, collation, env.token);
  if (name == "MAX") return aggregate_min_max(values, false, collation, env.token);
  if (name == "JSON_AGG" || name == "JSONB_AGG") {
    // Empty only when no row was left: a group whose arguments are all NULL still goes to the
    // builder.
    if (values.empty()) return Value::null();
    if (!env.json) return Err{SqlError::unsupported(fmt::format("JSON conversion for {}", name))};
    return env.json->json_array_from_values(values, name == "JSONB_AGG", env.token);
  }
  // Reached after the argument was evaluated, so its error wins over an unknown name.
  return Err{SqlError::unsupported(fmt::format("aggregate function: {}", name))};
}

}  // namespace viduvurar::exec
