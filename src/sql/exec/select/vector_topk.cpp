#include "sql/exec/select/vector_topk.hpp"

#include <algorithm>
#include <limits>
#include <memory>

#include "sql/eval/column_binding.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/exec/scan/scan_keys.hpp"
#include "sql/exec/scan/scan_predicate.hpp"
#include "sql/exec/select/pipeline.hpp"
#include "sql/plan/decode_plans.hpp"
#include "sql/plan/expr_facts.hpp"
#include "sql/sort/search_orders.hpp"
#include "sql/translate/classify.hpp"
#include "sql/types/text_util.hpp"
#include "storage/txn/write_scan.hpp"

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

std::optional<VectorDistanceOrder> vector_distance_order(const sql::SelectStmt& s, const sql::TableSchema& table) {
  if (!shape_qualifies(s)) return std::nullopt;
  const sql::OrderByItem& item = s.order_by[0];
  if (item.descending) return std::nullopt;
  const auto* distance = item.expr->as<sql::ex::BinaryOp>();
  if (!distance || !is_distance(distance->op)) return std::nullopt;
  const auto* column = distance->left->as<sql::ex::Column>();
  if (!column) return std::nullopt;
  const std::string name = sql::ascii_lower(column->name);
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    if (sql::ascii_lower(table.columns[i].name) != name) continue;
    if (table.columns[i].data_type.tag != sql::ValueTag::Vector) return std::nullopt;
    return VectorDistanceOrder{distance, static_cast<std::uint16_t>(i)};
  }
  return std::nullopt;
}

Result<std::optional<VectorTopKLimits>, sql::SqlError> vector_topk_limits(const sql::SelectStmt& s) {
  using Out = std::optional<VectorTopKLimits>;
  if (!s.limit) return Out();
  const std::int64_t limit = VIDU_TRY(plan::eval_integer_constant(**s.limit));
  if (limit <= 0) return Out();
  std::int64_t offset = 0;
  if (s.offset) offset = std::max<std::int64_t>(VIDU_TRY(plan::eval_integer_constant(**s.offset)), 0);
  return Out(VectorTopKLimits{static_cast<std::uint64_t>(limit), static_cast<std::uint64_t>(offset)});
}

Result<std::optional<VectorTopKPlan>, sql::SqlError> plan_vector_topk(const sql::SelectStmt& s,
                                                                      const sql::TableSchema& table) {
  using Out = std::optional<VectorTopKPlan>;
  if (!vector_distance_order(s, table)) return Out();
  const sql::OrderByItem& item = s.order_by[0];
  const std::optional<VectorTopKLimits> limits = VIDU_TRY(vector_topk_limits(s));
  if (!limits) return Out();
  VectorTopKPlan p{*item.expr, std::nullopt, limits->limit, limits->offset, item.nulls_first.value_or(true)};
  if (s.where_clause) p.where = **s.where_clause;
  return Out(std::move(p));
}

namespace {

// One pass over the table: every row that passes the WHERE gets its
// distance, a max-heap keeps the best limit + offset under (distance total
// order, scan sequence), and the kept rows come out sorted, cut and
// projected. `walk` visits the stored rows in key order.
template <class Walk>
Result<QueryResult, sql::SqlError> run_exact(const VectorTopKPlan& plan, const sql::TableSchema& table,
                                             const sql::SelectStmt& select, const CancelToken* cancel, Walk&& walk) {
  VIDU_TRY(sort::poll(cancel));
  const std::uint64_t k =
      plan.offset > std::numeric_limits<std::uint64_t>::max() - plan.k ? std::numeric_limits<std::uint64_t>::max()
                                                                        : plan.k + plan.offset;
  const double null_distance = plan.nulls_first ? -std::numeric_limits<double>::infinity()
                                                : std::numeric_limits<double>::infinity();
  auto scope = std::make_shared<const eval::ColumnScope>(eval::build_column_scope(table.columns));
  const plan::RowDecoder full = plan::build_full_decoder(table, scope);
  // The WHERE reads its columns alone, the distance then its own; a row is
  // decoded whole only when the heap takes it.
  auto reader_of = [&](const sql::Expr& e) -> std::optional<plan::RowDecoder> {
    const sql::Expr* read_by[] = {&e};
    auto read = block_columns_read(read_by, *scope, table.columns.size());
    if (!read || read->size() == table.columns.size()) return std::nullopt;
    return plan::build_decode_plan(table, std::move(*read), scope);
  };

  const std::optional<plan::RowDecoder> order_reader = reader_of(plan.order);
  const sql::Expr order = eval::bind_column_positions(plan.order, *scope);
  // A WHERE that is one column compared with a constant is tested on the
  // stored cell, without decoding or evaluating.
  std::optional<ColumnCompare> cell_test;
  std::optional<sql::Expr> where;
  if (plan.where) {
    if (ScanPredicate p = build_scan_predicate(*plan.where, table); auto* c = std::get_if<ColumnCompare>(&p))
      cell_test = std::move(*c);
    else
      where = eval::bind_column_positions(*plan.where, *scope);
  }
  const std::optional<plan::RowDecoder> filter_reader = where ? reader_of(*plan.where) : std::nullopt;
  auto worse = [](const sort::VectorTopKCandidate& a, const sort::VectorTopKCandidate& b) {
    return sort::compare_vector_candidates(a, b) < 0;
  };
  std::vector<sort::VectorTopKCandidate> kept;
  std::uint64_t seq = 0;
  std::uint64_t visited = 0;
  VIDU_TRY(walk([&](ByteView key, ByteView record) -> Result<storage::ScanStep, sql::SqlError> {
    if ((visited++ % 256) == 0) VIDU_TRY(sort::poll(cancel));
    if (cell_test && !VIDU_TRY(compare_scan_keys(*cell_test, key, record))) return storage::ScanStep::Continue;
    Row row;
    if (where) {
      row = VIDU_TRY(plan::decode_row_with_plan(filter_reader ? *filter_reader : full, key, record, cancel));
      if (!filter_passes(VIDU_TRY(eval::eval_in_row(*where, *scope, row, cancel))))
        return storage::ScanStep::Continue;
    }
    const bool whole = where && !filter_reader;
    if (!whole) row = VIDU_TRY(plan::decode_row_with_plan(order_reader ? *order_reader : full, key, record, cancel));
    const sql::Value d = VIDU_TRY(eval::eval_in_row(order, *scope, row, cancel));
    sort::VectorTopKCandidate c;
    switch (d.tag()) {
      case sql::ValueTag::Null: c.distance = null_distance; break;
      case sql::ValueTag::Integer: c.distance = static_cast<double>(d.as_int()); break;
      case sql::ValueTag::Real: c.distance = d.as_real(); break;
      default:
        return Err{sql::SqlError::invalid_value("ORDER BY vector distance produced a non-numeric " +
                                                sql::fmt_data_type(sql::type_of(d)))};
    }
    c.seq = seq++;
    // A later row never displaces a kept row of the same distance.
    if (kept.size() >= k) {
      if (!worse(c, kept.front())) return storage::ScanStep::Continue;
      std::pop_heap(kept.begin(), kept.end(), worse);
      kept.pop_back();
    }
    c.row_values = whole || !order_reader ? std::move(row) : VIDU_TRY(plan::decode_row_with_plan(full, key, record, cancel));
    kept.push_back(std::move(c));
    std::push_heap(kept.begin(), kept.end(), worse);
    return storage::ScanStep::Continue;
  }));
  kept = VIDU_TRY(sort::sort_vector_candidates(std::move(kept), cancel));
  std::vector<Row> rows;
  const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(plan.offset, kept.size()));
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(plan.k, kept.size() - skip));
  rows.reserve(take);
  for (std::size_t i = skip; i < skip + take; ++i) {
    if ((i - skip) % 256 == 0) VIDU_TRY(sort::poll(cancel));
    rows.push_back(std::move(kept[i].row_values));
  }
  return project_rows(table.columns, select.columns, rows, cancel, scope.get());
}

}  // namespace

StageResult run_vector_topk(const VectorTopKPlan& plan, const sql::TableSchema& table, const sql::SelectStmt& select,
                            storage::ReadView view) {
  const CancelTokenRef token = view.cancel();
  return std::optional<QueryResult>(VIDU_TRY(run_exact(plan, table, select, token.get(), [&](auto&& visit) {
    // A walk in bounded memory: a snapshot's page map is left as it was.
    return view.walk_entries<sql::SqlError>(table.name, visit);
  })));
}

}  // namespace viduvurar::exec
