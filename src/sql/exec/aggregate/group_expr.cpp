#include "sql/exec/aggregate/group_expr.hpp"

#include "sql/eval/run_parameters.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/exec/aggregate/grouping.hpp"
#include "sql/translate/classify.hpp"
#include "sql/tree/expr_children.hpp"

namespace viduvurar::exec {

namespace ex = sql::ex;
using sql::Expr;

namespace {

bool is_aggregate_node(const Expr& e) {
  if (e.is<ex::CountStar>()) return true;
  const auto* f = e.as<ex::Function>();
  return f && sql::is_aggregate_call(f->name, f->args.size());
}

void substitute(Expr& e, std::vector<Expr>& calls) {
  if (is_aggregate_node(e)) {
    const std::uint64_t slot = kAggregateSlotBase + calls.size();
    calls.push_back(std::move(e));
    e = Expr{ex::InputRef{slot, std::nullopt}};
    return;
  }
  // Aggregate calls are looked for in operands (a window function's own
  // calls are hoisted before, window_grouping.hpp); a nested query's
  // aggregates belong to it.
  sql::for_each_expr_child(e, sql::kChildOperand, [&calls](Expr& x) { substitute(x, calls); });
}

// Answers the aggregate slots from the group's computed values and passes
// every other slot to the statement's provider.
class AggregateSlots final : public eval::InputSlotProvider {
 public:
  AggregateSlots(std::span<const Value> values, eval::InputSlotProvider* inner) : values_(values), inner_(inner) {}
  Result<std::optional<Value>, SqlError> slot_value(std::uint64_t slot, const eval::RowContext& row) override {
    if (slot >= kAggregateSlotBase && slot - kAggregateSlotBase < values_.size())
      return std::optional<Value>(values_[slot - kAggregateSlotBase]);
    if (inner_) return inner_->slot_value(slot, row);
    return std::optional<Value>();
  }

 private:
  std::span<const Value> values_;
  eval::InputSlotProvider* inner_;
};

// Hands the statement's provider the group's first input row as the current
// row while an output row is being evaluated.
class OuterRowSlots final : public eval::InputSlotProvider {
 public:
  OuterRowSlots(eval::InputSlotProvider* inner, eval::RowContext input) : inner_(inner), input_(std::move(input)) {}
  Result<std::optional<Value>, SqlError> slot_value(std::uint64_t slot, const eval::RowContext&) override {
    return inner_->slot_value(slot, input_);
  }

 private:
  eval::InputSlotProvider* inner_;
  eval::RowContext input_;
};

// The statement's context over the input scope, its current row the
// group's first row, or `null_row` filled with `width` NULLs for an empty group.
eval::RowContext group_row_context(const AggregateEnv& env, GroupRows group, InputRow& null_row, std::size_t width) {
  eval::RowContext ctx = eval::statement_row_context(env.row_template, *env.scope, env.params, env.token);
  if (group.empty()) {
    null_row = filled_row(Value::null(), width);
    ctx.row = null_row;
  } else {
    ctx.row = *group.front();
  }
  return ctx;
}

}  // namespace

GroupExpr substitute_aggregates(const Expr& e) {
  GroupExpr out{e, {}};
  substitute(out.substituted, out.calls);
  return out;
}

AggResult compute_group_call(const Expr& call, GroupRows group, const AggregateEnv& env) {
  if (call.is<ex::CountStar>()) return Value::integer(static_cast<std::int64_t>(group.size()));
  const auto& f = *call.as<ex::Function>();
  const AggregateCall c{f.name, f.args, f.distinct, f.filter ? &**f.filter : nullptr};
  return compute_aggregate(c, group, env);
}

AggResult eval_group_expr(const GroupExpr& e, GroupRows group, const AggregateEnv& env, std::size_t width) {
  if (env.token && env.token->is_cancelled()) return Err{SqlError::interrupted()};
  std::vector<Value> values;
  values.reserve(e.calls.size());
  for (const Expr& call : e.calls) values.push_back(VIDU_TRY(compute_group_call(call, group, env)));
  InputRow null_row;
  const eval::RowContext ctx = group_row_context(env, group, null_row, width);
  if (values.empty()) return eval::eval_expr(e.substituted, eval::EvalContext{ctx, env.slots});
  AggregateSlots slots(values, env.slots);
  return eval::eval_expr(e.substituted, eval::EvalContext{ctx, &slots});
}

AggResult eval_on_output_row(const Expr& e, const eval::ColumnScope& output_scope, std::span<const Value> output_row,
                             GroupRows group, const AggregateEnv& env, std::size_t width) {
  InputRow null_row;
  const eval::RowContext input = group_row_context(env, group, null_row, width);
  eval::RowContext ctx = input;
  ctx.scope = &output_scope;
  ctx.row = output_row;
  if (!env.slots) return eval::eval_expr(e, eval::EvalContext{ctx, nullptr});
  OuterRowSlots slots(env.slots, input);
  return eval::eval_expr(e, eval::EvalContext{ctx, &slots});
}

}  // namespace viduvurar::exec
