#include "sql/exec/select/expression_rewrite.hpp"

#include <algorithm>
#include <type_traits>

#include "sql/eval/evaluator.hpp"
#include "sql/eval/function_names.hpp"
#include "sql/eval/subquery_error.hpp"
#include "sql/exec/select/correlated_inner_names.hpp"
#include "sql/plan/conjuncts.hpp"
#include "sql/translate/classify.hpp"
#include "sql/tree/expr_children.hpp"
#include "sql/tree/volatility.hpp"
#include "sql/tree/walk.hpp"

namespace viduvurar::exec {

namespace {

using sql::Box;
using sql::Expr;

Result<void, sql::SqlError> rewrite_in_place(Expr& e, SubqueryRunner& runner);

Result<void, sql::SqlError> one_column(const SourceLayout& r) {
  if (r.columns.size() != 1) return Err{sql::SqlError::subquery_multiple_columns()};
  return {};
}

std::vector<sql::Value> first_values(SourceLayout& r) {
  std::vector<sql::Value> values;
  values.reserve(r.rows.size());
  for (Row& row : r.rows) values.push_back(row.empty() ? sql::Value::null() : std::move(row[0]));
  return values;
}

// The runner's answer for a block; an error that waits for a row reading the
// value (eval::subquery_error_waits) comes back as the call raising it (the
// caller adds the tested operand of IN or a quantified comparison).
struct BlockAnswer {
  std::optional<SourceLayout> layout;  // none: declined
  std::optional<Expr> held;            // the call raising the block's error
};
Result<BlockAnswer, sql::SqlError> run_block(const sql::SelectStmt& block, SubqueryRunner& runner) {
  auto r = runner.run_block(block);
  if (r) return BlockAnswer{std::move(*r), std::nullopt};
  Expr held = VIDU_TRY(held_block_error(std::move(r).error()));
  return BlockAnswer{std::nullopt, std::move(held)};
}

// The block EXISTS runs: only whether it has a row counts, so a block whose
// rows are one per source row (no grouping, aggregate or window) selects a
// constant instead of its list, which is never computed (nor fails), and
// drops its ORDER BY.
sql::SelectStmt existence_block(const sql::SelectStmt& s) {
  if (!s.group_by.empty() || s.having) return s;
  for (const sql::SelectItem& item : s.columns)
    if (item.kind == sql::SelectItem::Kind::Expr && sql::expr_contains_aggregate(**item.expr, true)) return s;
  sql::SelectStmt out = s;
  out.columns.clear();
  out.columns.push_back(sql::SelectItem::of(sql::make_literal(sql::Value::integer(1)), std::nullopt));
  out.order_by.clear();
  return out;
}

// Every child rewritten in place, in the order written; the first error ends it.
Result<void, sql::SqlError> rewrite_children(Expr& e, SubqueryRunner& runner) {
  std::optional<sql::SqlError> failed;
  sql::for_each_expr_child(e, sql::kEveryExprChild, [&](Expr& x) {
    if (failed) return;
    if (auto r = rewrite_in_place(x, runner); !r.ok()) failed = std::move(r).error();
  });
  if (failed) return Err{std::move(*failed)};
  return {};
}

// Replaces each nested query the runner answers by its answer (an IN set, a
// truth value, a scalar, an array, or the call raising the block's error);
// a declined block stays as it is.
Result<void, sql::SqlError> rewrite_in_place(Expr& e, SubqueryRunner& runner) {
  namespace ex = sql::ex;
  if (auto* n = e.as<ex::InSubquery>()) {
    VIDU_TRY(rewrite_in_place(*n->expr, runner));
    BlockAnswer answer = VIDU_TRY(run_block(*n->subquery, runner));
    if (answer.held) {
      answer.held->as<ex::Function>()->args.push_back(std::move(*n->expr));
      e = std::move(*answer.held);
      return {};
    }
    std::optional<SourceLayout>& r = answer.layout;
    if (!r) return {};
    VIDU_TRY(one_column(*r));
    const sql::Collation collation = r->columns[0].collation;
    const std::vector<sql::Value> values = first_values(*r);
    Expr in_set{eval::build_in_set(std::move(*n->expr), values, n->negated, collation)};
    e = std::move(in_set);
    return {};
  }
  if (const auto* n = e.as<ex::Exists>()) {
    BlockAnswer answer = VIDU_TRY(run_block(existence_block(*n->subquery), runner));
    if (answer.held) {
      e = std::move(*answer.held);
    } else if (answer.layout) {
      e = sql::make_literal(sql::Value::boolean(answer.layout->rows.empty() == n->negated));
    }
    return {};
  }
  if (const auto* n = e.as<ex::ScalarSubquery>()) {
    BlockAnswer answer = VIDU_TRY(run_block(*n->subquery, runner));
    if (answer.held) {
      e = std::move(*answer.held);
    } else if (std::optional<SourceLayout>& r = answer.layout) {
      Expr scalar = VIDU_TRY(scalar_answer(r->columns.size(), r->rows));
      e = std::move(scalar);
    }
    return {};
  }
  if (auto* n = e.as<ex::Quantified>()) {
    if (!n->right.is_subquery()) {
      // The array first, then the left operand.
      VIDU_TRY(rewrite_in_place(*std::get<1>(n->right.node), runner));
      return rewrite_in_place(*n->left, runner);
    }
    BlockAnswer answer = VIDU_TRY(run_block(*std::get<0>(n->right.node), runner));
    if (answer.held) {
      VIDU_TRY(rewrite_in_place(*n->left, runner));
      answer.held->as<ex::Function>()->args.push_back(std::move(*n->left));
      e = std::move(*answer.held);
      return {};
    }
    std::optional<SourceLayout>& r = answer.layout;
    if (!r) return rewrite_in_place(*n->left, runner);
    VIDU_TRY(one_column(*r));
    const sql::Collation collation = r->columns[0].collation;
    sql::Value array = sql::Value::array(first_values(*r));
    VIDU_TRY(rewrite_in_place(*n->left, runner));
    n->right = ex::QuantifiedOperand{Box<Expr>(Expr{ex::BoundColumn{std::move(array), collation}})};
    return {};
  }
  return rewrite_children(e, runner);
}

}  // namespace

namespace {

// Offers the runner the input tree's own blocks where the rewrite of its copy
// meets theirs: a runner may know a block by its address (the correlated
// paths keep what an earlier run of the same block derived), and the copy's
// blocks are new each time.
class InputBlocks final : public SubqueryRunner {
 public:
  InputBlocks(const Expr& input, const Expr& copy, SubqueryRunner& base) : base_(base) {
    std::vector<const sql::SelectStmt*> inputs;
    sql::walk_expr(input, [&](const Expr& x) {
      if (const sql::SelectStmt* b = correlated_detail::subquery_block(x)) inputs.push_back(b);
    }, false);
    std::size_t at = 0;
    sql::walk_expr(copy, [&](const Expr& x) {
      if (const sql::SelectStmt* b = correlated_detail::subquery_block(x); b && at < inputs.size())
        of_copy_.emplace_back(b, inputs[at++]);
    }, false);
  }

  Result<std::optional<SourceLayout>, sql::SqlError> run_block(const sql::SelectStmt& block) override {
    return base_.run_block(input_of(block));
  }
  Result<std::optional<SourceLayout>, sql::SqlError> run_block_collated(
      const sql::SelectStmt& block, std::span<const sql::Collation> collations) override {
    return base_.run_block_collated(input_of(block), collations);
  }
  const catalog::Catalog* catalog() const noexcept override { return base_.catalog(); }
  const SharedNameMap* named_results() const noexcept override { return base_.named_results(); }
  std::optional<SubqueryTxn> transaction() const noexcept override { return base_.transaction(); }
  std::span<const sql::Value> parameters() const noexcept override { return base_.parameters(); }

 private:
  // The input's block a block of the copy stands for (any other block as it is).
  const sql::SelectStmt& input_of(const sql::SelectStmt& block) const {
    for (const auto& [copy, input] : of_copy_)
      if (copy == &block) return *input;
    return block;
  }

  SubqueryRunner& base_;
  std::vector<std::pair<const sql::SelectStmt*, const sql::SelectStmt*>> of_copy_;
};

}  // namespace

Result<sql::Expr, sql::SqlError> rewrite_expression(const sql::Expr& e, SubqueryRunner& runner) {
  Expr out = e;
  InputBlocks blocks(e, out, runner);
  VIDU_TRY(rewrite_in_place(out, blocks));
  return out;
}

Result<sql::Expr, sql::SqlError> scalar_answer(std::size_t columns, std::vector<Row>& rows) {
  if (columns != 1) return Err{sql::SqlError::subquery_multiple_columns()};
  if (rows.size() > 1) return eval::subquery_error_call(sql::SqlError::subquery_multiple_rows());
  if (rows.empty() || rows[0].empty()) return sql::make_literal(sql::Value::null());
  return sql::make_literal(std::move(rows[0][0]));
}

Result<sql::Expr, sql::SqlError> held_block_error(sql::SqlError error) {
  if (!eval::subquery_error_waits(error)) return Err{std::move(error)};
  return eval::subquery_error_call(error);
}

namespace {

bool holds_held_call(const Expr& e) {
  bool held = false;
  sql::walk_expr(e, [&](const Expr& x) {
    if (const auto* f = x.as<sql::ex::Function>(); f && f->name == eval::kSubqueryErrorCall) held = true;
  }, false);
  return held;
}

Expr and_of(std::vector<Expr> terms) {
  Expr out = std::move(terms.front());
  for (std::size_t i = 1; i < terms.size(); ++i) out = sql::make_binary(std::move(out), sql::BinOp::And, std::move(terms[i]));
  return out;
}

// x BETWEEN lo AND hi whose hi alone holds a failed subquery's call is, in a
// WHERE, x >= lo AND x <= hi: a NULL x or lo rejects the row before hi is
// needed. The guard (x and lo both not NULL) says so among the others.
std::optional<Expr> between_guard(const Expr& c) {
  const auto* b = c.as<sql::ex::Between>();
  if (!b || b->negated || holds_held_call(*b->expr) || holds_held_call(*b->low) || !holds_held_call(*b->high))
    return std::nullopt;
  std::vector<Expr> terms;
  terms.push_back(Expr{sql::ex::IsNotNull{b->expr}});
  terms.push_back(Expr{sql::ex::IsNotNull{b->low}});
  return and_of(std::move(terms));
}

}  // namespace

void decide_held_conjuncts_last(Expr& where) {
  std::vector<Expr> others, held;
  for (const Expr* c : plan::split_conjuncts(where)) {
    if (holds_held_call(*c)) {
      if (std::optional<Expr> guard = between_guard(*c)) others.push_back(std::move(*guard));
      held.push_back(*c);
      continue;
    }
    std::optional<std::string> volatile_call;
    sql::find_volatile_call(*c, volatile_call);
    if (volatile_call) return;
    others.push_back(*c);
  }
  if (held.empty() || others.empty()) return;
  sql::ex::Case last;
  last.conditions.push_back(and_of(others));
  last.conditions.push_back(and_of(std::move(held)));
  last.else_result = Box<Expr>(sql::make_literal(sql::Value::boolean(false)));
  others.push_back(Expr{std::move(last)});
  where = and_of(std::move(others));
}

Result<void, sql::SqlError> check_constant_conjuncts(const sql::Expr& where, std::span<const sql::Value> params) {
  struct Constant {
    const Expr* conjunct;
    bool held;  // holds the call of a failed subquery
  };
  std::vector<Constant> constants;
  for (const Expr* c : plan::split_conjuncts(where)) {
    bool reads_row = false, held = false, subquery = false;
    sql::walk_expr(*c, [&](const Expr& x) {
      reads_row = reads_row || x.is<sql::ex::Column>() || x.is<sql::ex::QualifiedColumn>() || x.is<sql::ex::InputRef>();
      subquery = subquery || x.is<sql::ex::InSubquery>() || x.is<sql::ex::Exists>() || x.is<sql::ex::ScalarSubquery>();
      if (const auto* f = x.as<sql::ex::Function>(); f && f->name == eval::kSubqueryErrorCall) held = true;
    }, false);
    std::optional<std::string> volatile_call;
    sql::find_volatile_call(*c, volatile_call);
    if (reads_row || volatile_call || (subquery && !held)) continue;
    constants.push_back(Constant{c, held});
  }
  if (std::none_of(constants.begin(), constants.end(), [](const Constant& c) { return c.held; })) return {};
  for (const Constant& c : constants) {
    if (c.held) continue;
    auto v = eval::eval_with_fresh_context(*c.conjunct, params, nullptr);
    if (v && v->is(sql::ValueTag::Boolean) && !v->as_bool()) return {};
  }
  for (const Constant& c : constants)
    if (c.held) VIDU_TRY(eval::eval_with_fresh_context(*c.conjunct, params, nullptr));
  return {};
}

}  // namespace viduvurar::exec
