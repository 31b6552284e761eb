#include "sql/exec/select/vector_topk.hpp"

#include "sql/plan/expr_facts.hpp"
#include "sql/translate/classify.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::exec {

namespace {

bool is_distance(sql::BinOp op) {
  return op == sql::BinOp::VectorL2 || op == sql::BinOp::VectorInner || op == sql::BinOp::VectorCosine;
}

bool shape_qualifies(const sql::SelectStmt& s) {
  if (s.order_by.size() != 1 || !s.limit || !s.group_by.empty() || s.having || !s.joins.empty() || s.distinct)
    return false;
  for (const sql::SelectItem& item : s.columns) {
    if (item.kind != sql::SelectItem::Kind::Expr) continue;
    if (plan::expr_contains_window_function(**item.expr) || sql::expr_contains_aggregate(**item.expr, false))
      return false;
  }
  return true;
}

}  // namespace

Result<std::optional<VectorTopKPlan>, sql::SqlError> plan_vector_topk(const sql::SelectStmt& s,
                                                                      const sql::TableSchema& table) {
  using Out = std::optional<VectorTopKPlan>;
  if (!shape_qualifies(s)) return Out();
  const sql::OrderByItem& item = s.order_by[0];
  if (item.descending) return Out();
  const auto* distance = item.expr->as<sql::ex::BinaryOp>();
  if (!distance || !is_distance(distance->op)) return Out();
  const auto* column = distance->left->as<sql::ex::Column>();
  if (!column) return Out();
  const std::string name = sql::ascii_lower(column->name);
  bool vector_column = false;
  for (const sql::ColumnDef& c : table.columns)
    if (sql::ascii_lower(c.name) == name) vector_column = c.data_type.tag == sql::ValueTag::Vector;
  if (!vector_column) return Out();
  const std::int64_t limit = VIDU_TRY(plan::eval_integer_constant(**s.limit));
  if (limit <= 0) return Out();
  std::int64_t offset = 0;
  if (s.offset) offset = std::max<std::int64_t>(VIDU_TRY(plan::eval_integer_constant(**s.offset)), 0);
  VectorTopKPlan p{*item.expr, std::nullopt, static_cast<std::uint64_t>(limit), static_cast<std::uint64_t>(offset),
                   item.nulls_first.value_or(true)};
  if (s.where_clause) p.where = **s.where_clause;
  return Out(std::move(p));
}

// Stand-in until the vector index's exact and approximate top-k executors
// land; their owner replaces this body.
Result<std::optional<QueryResult>, sql::SqlError> run_vector_topk(const VectorTopKPlan& /*plan*/,
                                                                  const sql::TableSchema& /*table*/,
                                                                  const sql::SelectStmt& /*select*/,
                                                                  storage::ReadTxn& /*snapshot*/) {
  return std::optional<QueryResult>();
}

Result<std::optional<QueryResult>, sql::SqlError> run_vector_topk(const VectorTopKPlan& /*plan*/,
                                                                  const sql::TableSchema& /*table*/,
                                                                  const sql::SelectStmt& /*select*/,
                                                                  storage::WriteTxn& /*txn*/) {
  return std::optional<QueryResult>();
}

}  // namespace viduvurar::exec
