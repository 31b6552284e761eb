#include "sql/exec/select/expression_rewrite.hpp"

#include <algorithm>
#include <type_traits>

#include "sql/eval/evaluator.hpp"
#include "sql/eval/function_names.hpp"
#include "sql/eval/subquery_error.hpp"
#include "sql/plan/conjuncts.hpp"
#include "sql/translate/classify.hpp"
#include "sql/tree/volatility.hpp"
#include "sql/tree/walk.hpp"

namespace viduvurar::exec {

namespace {

using sql::Box;
using sql::Expr;
using RewriteResult = Result<Expr, sql::SqlError>;

RewriteResult rewrite(const Expr& e, SubqueryRunner& runner);

Result<Box<Expr>, sql::SqlError> rewrite_box(const Box<Expr>& e, SubqueryRunner& runner) {
  return Box<Expr>(VIDU_TRY(rewrite(*e, runner)));
}

Result<std::optional<Box<Expr>>, sql::SqlError> rewrite_opt(const std::optional<Box<Expr>>& e,
                                                            SubqueryRunner& runner) {
  if (!e) return std::optional<Box<Expr>>();
  return std::optional<Box<Expr>>(VIDU_TRY(rewrite_box(*e, runner)));
}

Result<std::vector<Expr>, sql::SqlError> rewrite_list(const std::vector<Expr>& list, SubqueryRunner& runner) {
  std::vector<Expr> out;
  out.reserve(list.size());
  for (const Expr& e : list) out.push_back(VIDU_TRY(rewrite(e, runner)));
  return out;
}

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

RewriteResult rewrite(const Expr& e, SubqueryRunner& runner) {
  return std::visit(
      [&](const auto& n) -> RewriteResult {
        using T = std::decay_t<decltype(n)>;
        namespace ex = sql::ex;
        if constexpr (std::is_same_v<T, ex::BinaryOp>) {
          Box<Expr> left = VIDU_TRY(rewrite_box(n.left, runner));
          Box<Expr> right = VIDU_TRY(rewrite_box(n.right, runner));
          return Expr{ex::BinaryOp{std::move(left), n.op, std::move(right)}};
        } else if constexpr (std::is_same_v<T, ex::IsDistinctFrom>) {
          Box<Expr> left = VIDU_TRY(rewrite_box(n.left, runner));
          Box<Expr> right = VIDU_TRY(rewrite_box(n.right, runner));
          return Expr{ex::IsDistinctFrom{std::move(left), std::move(right), n.negated}};
        } else if constexpr (std::is_same_v<T, ex::UnaryOp>) {
          Box<Expr> operand = VIDU_TRY(rewrite_box(n.expr, runner));
          return Expr{ex::UnaryOp{n.op, std::move(operand)}};
        } else if constexpr (std::is_same_v<T, ex::IsNull>) {
          return Expr{ex::IsNull{VIDU_TRY(rewrite_box(n.expr, runner))}};
        } else if constexpr (std::is_same_v<T, ex::IsNotNull>) {
          return Expr{ex::IsNotNull{VIDU_TRY(rewrite_box(n.expr, runner))}};
        } else if constexpr (std::is_same_v<T, ex::Cast>) {
          return Expr{ex::Cast{VIDU_TRY(rewrite_box(n.expr, runner)), n.data_type}};
        } else if constexpr (std::is_same_v<T, ex::Collate>) {
          return Expr{ex::Collate{VIDU_TRY(rewrite_box(n.expr, runner)), n.collation}};
        } else if constexpr (std::is_same_v<T, ex::Function>) {
          ex::Function f;
          f.name = n.name;
          f.distinct = n.distinct;
          f.args = VIDU_TRY(rewrite_list(n.args, runner));
          f.filter = VIDU_TRY(rewrite_opt(n.filter, runner));
          return Expr{std::move(f)};
        } else if constexpr (std::is_same_v<T, ex::InList>) {
          Box<Expr> tested = VIDU_TRY(rewrite_box(n.expr, runner));
          std::vector<Expr> list = VIDU_TRY(rewrite_list(n.list, runner));
          return Expr{ex::InList{std::move(tested), std::move(list), n.negated}};
        } else if constexpr (std::is_same_v<T, ex::InSet>) {
          ex::InSet s = n;
          s.expr = VIDU_TRY(rewrite_box(n.expr, runner));
          return Expr{std::move(s)};
        } else if constexpr (std::is_same_v<T, ex::Between>) {
          Box<Expr> tested = VIDU_TRY(rewrite_box(n.expr, runner));
          Box<Expr> low = VIDU_TRY(rewrite_box(n.low, runner));
          Box<Expr> high = VIDU_TRY(rewrite_box(n.high, runner));
          return Expr{ex::Between{std::move(tested), std::move(low), std::move(high), n.negated}};
        } else if constexpr (std::is_same_v<T, ex::Like>) {
          Box<Expr> tested = VIDU_TRY(rewrite_box(n.expr, runner));
          Box<Expr> pattern = VIDU_TRY(rewrite_box(n.pattern, runner));
          std::optional<Box<Expr>> escape = VIDU_TRY(rewrite_opt(n.escape, runner));
          return Expr{ex::Like{std::move(tested), std::move(pattern), std::move(escape), n.negated}};
        } else if constexpr (std::is_same_v<T, ex::Case>) {
          ex::Case c;
          c.operand = VIDU_TRY(rewrite_opt(n.operand, runner));
          c.conditions = VIDU_TRY(rewrite_list(n.conditions, runner));
          c.else_result = VIDU_TRY(rewrite_opt(n.else_result, runner));
          return Expr{std::move(c)};
        } else if constexpr (std::is_same_v<T, ex::Coalesce>) {
          return Expr{ex::Coalesce{VIDU_TRY(rewrite_list(n.args, runner))}};
        } else if constexpr (std::is_same_v<T, ex::ArrayLiteral>) {
          return Expr{ex::ArrayLiteral{VIDU_TRY(rewrite_list(n.elements, runner))}};
        } else if constexpr (std::is_same_v<T, ex::WindowFunction>) {
          ex::WindowFunction w;
          w.name = n.name;
          w.args = VIDU_TRY(rewrite_list(n.args, runner));
          sql::WindowSpec spec = *n.spec;
          spec.partition_by = VIDU_TRY(rewrite_list(n.spec->partition_by, runner));
          for (sql::OrderByItem& o : spec.order_by) o.expr = VIDU_TRY(rewrite_box(o.expr, runner));
          if (spec.frame) {
            spec.frame->start.offset = VIDU_TRY(rewrite_opt(spec.frame->start.offset, runner));
            spec.frame->end.offset = VIDU_TRY(rewrite_opt(spec.frame->end.offset, runner));
          }
          w.spec = Box<sql::WindowSpec>(std::move(spec));
          return Expr{std::move(w)};
        } else if constexpr (std::is_same_v<T, ex::InSubquery>) {
          Box<Expr> tested = VIDU_TRY(rewrite_box(n.expr, runner));
          BlockAnswer answer = VIDU_TRY(run_block(*n.subquery, runner));
          if (answer.held) {
            answer.held->as<ex::Function>()->args.push_back(std::move(*tested));
            return std::move(*answer.held);
          }
          std::optional<SourceLayout>& r = answer.layout;
          if (!r) return Expr{ex::InSubquery{std::move(tested), n.subquery, n.negated}};
          VIDU_TRY(one_column(*r));
          const sql::Collation collation = r->columns[0].collation;
          const std::vector<sql::Value> values = first_values(*r);
          return Expr{eval::build_in_set(std::move(*tested), values, n.negated, collation)};
        } else if constexpr (std::is_same_v<T, ex::Exists>) {
          BlockAnswer answer = VIDU_TRY(run_block(existence_block(*n.subquery), runner));
          if (answer.held) return std::move(*answer.held);
          if (!answer.layout) return Expr{n};
          return sql::make_literal(sql::Value::boolean(answer.layout->rows.empty() == n.negated));
        } else if constexpr (std::is_same_v<T, ex::ScalarSubquery>) {
          BlockAnswer answer = VIDU_TRY(run_block(*n.subquery, runner));
          if (answer.held) return std::move(*answer.held);
          std::optional<SourceLayout>& r = answer.layout;
          if (!r) return Expr{n};
          return scalar_answer(r->columns.size(), r->rows);
        } else if constexpr (std::is_same_v<T, ex::Quantified>) {
          if (!n.right.is_subquery()) {
            Box<Expr> right = VIDU_TRY(rewrite_box(std::get<1>(n.right.node), runner));
            Box<Expr> left = VIDU_TRY(rewrite_box(n.left, runner));
            return Expr{ex::Quantified{std::move(left), n.op, n.quantifier, ex::QuantifiedOperand{std::move(right)}}};
          }
          const sql::SelectStmt& sub = *std::get<0>(n.right.node);
          BlockAnswer answer = VIDU_TRY(run_block(sub, runner));
          if (answer.held) {
            answer.held->as<ex::Function>()->args.push_back(VIDU_TRY(rewrite(*n.left, runner)));
            return std::move(*answer.held);
          }
          std::optional<SourceLayout>& r = answer.layout;
          if (!r) {
            Box<Expr> left = VIDU_TRY(rewrite_box(n.left, runner));
            return Expr{ex::Quantified{std::move(left), n.op, n.quantifier, n.right}};
          }
          VIDU_TRY(one_column(*r));
          const sql::Collation collation = r->columns[0].collation;
          sql::Value array = sql::Value::array(first_values(*r));
          Box<Expr> left = VIDU_TRY(rewrite_box(n.left, runner));
          Expr bound{ex::BoundColumn{std::move(array), collation}};
          return Expr{ex::Quantified{std::move(left), n.op, n.quantifier, ex::QuantifiedOperand{Box<Expr>(std::move(bound))}}};
        } else {
          // Leaves are copied whole.
          return e;
        }
      },
      e.node);
}

}  // namespace

Result<sql::Expr, sql::SqlError> rewrite_expression(const sql::Expr& e, SubqueryRunner& runner) {
  return rewrite(e, runner);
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

Result<void, sql::SqlError> check_constant_conjuncts(const sql::Expr& where) {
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
    auto v = eval::eval_with_fresh_context(*c.conjunct, nullptr);
    if (v && v->is(sql::ValueTag::Boolean) && !v->as_bool()) return {};
  }
  for (const Constant& c : constants)
    if (c.held) VIDU_TRY(eval::eval_with_fresh_context(*c.conjunct, nullptr));
  return {};
}

}  // namespace viduvurar::exec
