/*
 * Decides whether a top-k by vector distance can run through an ANN index and collects what that
 * search needs. plan_ann_topk evaluates the query vector, finds a matching index, then offers each
 * WHERE conjunct to push_down. That turns an equality or IN list into encoded keys, with fit_value
 * first fitting each value to the column's type; a refused conjunct joins the residual. An empty
 * optional means no plan, so a caller must tell it apart from an error.
 */
#include "sql/exec/select/ann_plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "sql/encoding/key.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/exec/scan/scan_predicate.hpp"
#include "sql/exec/select/vector_topk.hpp"
#include "sql/plan/conjuncts.hpp"

namespace viduvurar::exec {
namespace {

using sql::SqlError;
using sql::Value;
using sql::ValueTag;

// Up to this magnitude a double represents each integer exactly; further out, neighbouring
// integers can share one double and equality could match the wrong value.
constexpr double kExactIntegerBound = 9007199254740992.0;  // 2^53

sql::AnnMetric metric_of(sql::BinOp op) {
  switch (op) {
    case sql::BinOp::VectorInner: return sql::AnnMetric::Inner;
    case sql::BinOp::VectorCosine: return sql::AnnMetric::Cosine;
    default: return sql::AnnMetric::L2;
  }
}

// How one conjunct's value fits the filter column: kept (possibly
// converted), dropped from the list (it equals no stored value), or the
// whole conjunct stays in the residual.
enum class Fit : std::uint8_t { Keep, Drop, Residual };

// Converts `v` in place, so the key encoded from it later has the column's own type. Integer 3
// against a REAL column becomes 3.0 and is kept, 2.5 against an INTEGER column is dropped, and any
// other mix of types is left to the residual.
Fit fit_value(Value& v, sql::DataType column) {
  const sql::DataType t = sql::type_of(v);
  if (t == column) return Fit::Keep;
  if (t.tag == ValueTag::Integer && column.tag == ValueTag::Real) {
    const std::int64_t i = v.as_int();
    if (std::fabs(static_cast<double>(i)) > kExactIntegerBound) return Fit::Residual;
    v = Value::real(static_cast<double>(i));
    return Fit::Keep;
  }
  if (t.tag == ValueTag::Real && column.tag == ValueTag::Integer) {
    const double r = v.as_real();
    // The isfinite test is needed because trunc of an infinity equals itself, which would let it
    // pass as a whole number.
    if (!std::isfinite(r) || std::trunc(r) != r) return Fit::Drop;
    if (std::fabs(r) > kExactIntegerBound) return Fit::Residual;
    // The cast is defined because the bound just tested lies well inside the range of int64.
    v = Value::integer(static_cast<std::int64_t>(r));
    return Fit::Keep;
  }
  return Fit::Residual;
}

// The attribute filter a conjunct becomes, or none (it stays in the residual).
std::optional<AnnAttributeFilter> push_down(const sql::Expr& conjunct, const sql::TableSchema& table,
                                            const std::vector<std::uint16_t>& filter_columns,
                                            std::span<const sql::Value> params, const CancelToken* cancel) {
  const sql::Expr* column_side = nullptr;
  std::vector<const sql::Expr*> operands;
  if (const auto* eq = conjunct.as<sql::ex::BinaryOp>(); eq && eq->op == sql::BinOp::Eq) {
    column_side = &*eq->left;
    operands.push_back(&*eq->right);
  } else if (const auto* in = conjunct.as<sql::ex::InList>(); in && !in->negated) {
    column_side = &*in->expr;
    for (const sql::Expr& e : in->list) operands.push_back(&e);
  } else {
    return std::nullopt;
  }
  // The column has to be the left operand: `a = 5` goes on, while `5 = a` and `a + 1 = 5` stay in
  // the residual.
  if (!column_side->as<sql::ex::Column>() && !column_side->as<sql::ex::QualifiedColumn>()) return std::nullopt;
  const std::optional<std::uint16_t> column = plan::column_reference(*column_side, table);
  if (!column) return std::nullopt;
  AnnAttributeFilter out;
  const auto at = std::find(filter_columns.begin(), filter_columns.end(), *column);
  if (at == filter_columns.end()) return std::nullopt;
  // A position in the index's filter column list, not a table column number: with filter columns
  // {4, 2}, column 2 becomes attribute 1.
  out.attribute = static_cast<std::uint64_t>(at - filter_columns.begin());
  std::vector<Value> values;
  for (const sql::Expr* e : operands) {
    auto v = eval::eval_with_fresh_context(*e, params, cancel);
    // One NULL or failing value gives up the whole conjunct, so `a IN (1, NULL)` is decided by the
    // residual. The error itself is not reported here.
    if (!v.ok() || v->is_null()) return std::nullopt;
    values.push_back(std::move(v).value());
  }
  const sql::ColumnDef& def = table.columns[*column];
  sql::ByteBuffer key;
  for (Value& v : values) {
    // Residual discards the keys gathered so far, since part of a list would lose matches. The
    // `continue` belongs to the enclosing loop and skips one value.
    switch (fit_value(v, def.data_type)) {
      case Fit::Residual: return std::nullopt;
      case Fit::Drop: continue;
      case Fit::Keep: break;
    }
    key.clear();
    sql::encode_key_value_collated(v, def.collation, key);
    out.allowed_keys.emplace(key.begin(), key.end());
  }
  // Returned even when each value was dropped: `a = 1.5` on an INTEGER column gives a filter
  // without keys, as no row can meet it.
  return out;
}

}  // namespace

Result<std::optional<AnnTopkPlan>, SqlError> plan_ann_topk(const sql::SelectStmt& s, const sql::TableSchema& table,
                                                           std::span<const sql::Value> params,
                                                           const CancelToken* cancel) {
  using Out = std::optional<AnnTopkPlan>;
  const std::optional<VectorDistanceOrder> order = vector_distance_order(s, table);
  if (!order) return Out();
  const std::uint16_t dimension = table.columns[order->column].data_type.dim;
  auto query = eval::eval_with_fresh_context(*order->distance->right, params, cancel);
  if (!query.ok() || query->tag() != ValueTag::Vector) return Out();
  // A view into the value held by `query`, which must stay alive until the floats are copied into
  // the plan.
  const std::span<const float> floats = query->as_vector();
  // Tested before the index lookup, so a wrong length is an error whether or not the table has a
  // usable index.
  if (floats.size() != dimension)
    return Err{SqlError::invalid_value(
        fmt::format("ANN query vector dim {} does not match column dim {}", floats.size(), dimension))};
  const sql::AnnMetric metric = metric_of(order->distance->op);
  const sql::IndexSchema* index = find_ann_index_on_column(table.indexes, metric, order->column);
  if (index == nullptr) return Out();
  if (table.primary_key.size() != 1 || table.columns[table.primary_key[0]].data_type.tag != ValueTag::Integer)
    return Out();

  AnnTopkPlan plan;
  plan.filter_columns = index->ann_filter_columns;
  if (s.where_clause) {
    for (const sql::Expr* conjunct : plan::split_conjuncts(**s.where_clause)) {
      if (auto pushed = push_down(*conjunct, table, plan.filter_columns, params, cancel)) {
        plan.attribute_filters.push_back(std::move(*pushed));
      } else {
        // Unpushed conjuncts a, b, c become ((a AND b) AND c). Each one is copied, leaving the
        // statement's own tree untouched.
        plan.residual = plan.residual ? sql::make_binary(std::move(*plan.residual), sql::BinOp::And, *conjunct)
                                      : *conjunct;
      }
    }
    // Applies to a WHERE alone; a statement without one goes on with no filters and no residual.
    if (plan.attribute_filters.empty()) return Out();
  }
  const std::optional<VectorTopKLimits> limits = VIDU_TRY(vector_topk_limits(s, params));
  if (!limits) return Out();
  plan.query.assign(floats.begin(), floats.end());
  plan.vector_column = order->column;
  plan.limit = limits->limit;
  plan.offset = limits->offset;
  plan.dimension = dimension;
  // The cast goes by number, so the two enums must list their metrics in the same order.
  plan.metric = static_cast<vector::DistanceMetric>(static_cast<std::uint8_t>(metric));
  return Out(std::move(plan));
}

}  // namespace viduvurar::exec
