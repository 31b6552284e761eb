/*
 * Answers ORDER BY one column with a LIMIT in a single walk of the table, decoding whole rows only
 * for the entries it returns. plan_topk checks the block's shape and fixes the column, direction,
 * collation and k; execute_topk hands a walk over the view to run_topk. That either stops early in
 * key order or keeps a bounded heap, and both branches leave raw key and record pairs in result
 * order for one shared decoding loop. The plan holds no WHERE, so execution must be given the same
 * statement that was planned.
 */
#include "sql/exec/select/topk.hpp"

#include <algorithm>
#include <limits>

#include "sql/encoding/cell_layout.hpp"
#include "sql/encoding/key.hpp"
#include "sql/exec/scan/scan_keys.hpp"
#include "sql/exec/scan/scan_predicate.hpp"
#include "sql/exec/shared_routines.hpp"
#include "sql/plan/cell_layout_plan.hpp"
#include "sql/plan/decode_plans.hpp"
#include "sql/plan/expr_facts.hpp"
#include "sql/plan/planner.hpp"
#include "sql/sort/topk_entry.hpp"
#include "sql/translate/classify.hpp"
#include "sql/types/text_util.hpp"
#include "storage/txn/write_scan.hpp"

namespace viduvurar::exec {

namespace {

using storage::ScanStep;

// The order column and its explicit collation, or none.
std::optional<std::pair<const sql::ColumnDef*, std::optional<sql::Collation>>> order_column(
    const sql::SelectStmt& s, const sql::TableSchema& table) {
  // Needs a non-empty ORDER BY; plan_topk has already checked that there is exactly one item.
  const sql::OrderByItem& o = s.order_by.front();
  const sql::Expr* e = o.expr.get();
  if (o.output_ordinal) {
    // The ordinal counts from zero over the expanded select list, where a non-expression item
    // stands for all table columns. For "a, *, b" over three columns, ordinal 2 becomes 1 after a
    // and picks the table's second column; ordinal 4 becomes 3, then 0 after the star, and picks
    // b.
    std::uint64_t n = *o.output_ordinal;
    e = nullptr;
    for (const sql::SelectItem& item : s.columns) {
      if (item.kind != sql::SelectItem::Kind::Expr) {
        if (n < table.columns.size()) return std::make_pair(&table.columns[n], std::optional<sql::Collation>());
        n -= table.columns.size();
        continue;
      }
      if (n == 0) {
        e = item.expr->get();
        break;
      }
      --n;
    }
    // An ordinal past the end of the list gives no plan instead of an error here.
    if (!e) return std::nullopt;
  }
  std::optional<sql::Collation> explicit_collation;
  if (const auto* c = e->as<sql::ex::Collate>()) {
    explicit_collation = c->collation;
    e = c->expr.get();
  }
  const sql::ColumnDef* col = select_table_column(*e, s, table);
  if (!col) return std::nullopt;
  return std::make_pair(col, explicit_collation);
}

template <class Walk>
Result<std::vector<Row>, sql::SqlError> run_topk(const TopKPlan& plan, const sql::TableSchema& table,
                                                 const sql::SelectStmt& s, std::span<const sql::Value> params,
                                                 const CancelToken* cancel, Walk&& walk) {
  if (cancel && cancel->is_cancelled()) return Err{sql::SqlError::interrupted()};
  std::vector<Row> rows;
  if (plan.k == 0) return rows;
  // accepted passes every entry when the predicate is neither a comparison nor a range. That is
  // right without a WHERE, and it is why plan_topk must refuse a WHERE whose predicate is
  // monostate: its rows would go through untested.
  ScanPredicate pred = s.where_clause
                           ? build_scan_predicate(**s.where_clause, table, params)
                           : ScanPredicate{};
  const plan::RowDecoder full = plan::build_full_decoder(table);
  auto accepted = [&](ByteView key, ByteView record) -> Result<bool, sql::SqlError> {
    if (const auto* c = std::get_if<ColumnCompare>(&pred)) return compare_scan_keys(*c, key, record);
    if (const auto* b = std::get_if<ColumnBetween>(&pred)) return compare_scan_range(*b, key, record);
    return true;
  };
  std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> pairs;
  std::vector<sort::TopKEntry> kept;
  if (plan.key_order) {
    std::uint64_t skipped = 0;
    auto take = [&](ByteView key, ByteView record) -> Result<ScanStep, sql::SqlError> {
      if (!VIDU_TRY(accepted(key, record))) return ScanStep::Continue;
      // Skipped entries count towards k. With LIMIT 3 OFFSET 2, k is 5: a skip of 2 passes over
      // two accepted entries, copies three and stops at 2 + 3 = 5. With skip 0 all five are copied
      // and OFFSET is left to the pipeline.
      if (skipped < plan.skip) ++skipped;
      else
        pairs.emplace_back(std::vector<std::uint8_t>(key.begin(), key.end()),
                           std::vector<std::uint8_t>(record.begin(), record.end()));
      return skipped + pairs.size() < plan.k ? ScanStep::Continue : ScanStep::Stop;
    };
    if (table.columns[plan.column].data_type.tag == sql::ValueTag::Real) {
      // A REAL key: the numbers from -infinity on, then the NaNs (below
      // -infinity in key order, after every number in value order).
      const std::vector<RangeCondition> numbers{
          RangeCondition{sql::BinOp::GtEq, Value::real(-std::numeric_limits<double>::infinity())}};
      // The counters in take live outside the walk, so k is counted across the numbers and the
      // NaNs together.
      VIDU_TRY(walk_key_spans<sql::SqlError>(
          plan::value_order_key_spans({}, numbers), walk,
          [&](ByteView key) { return primary_key_range_verdict(key, table.primary_key.size(), numbers); }, take));
    } else {
      VIDU_TRY(walk(ByteView(), take));
    }
  } else {
    // Only the order column is decoded per entry (into one reused row, the
    // key values skipped when it is not a key column); the whole row is
    // decoded for the kept entries alone.
    // The order column's cell read straight from the record where the
    // table has a cell layout for it, else through a decode plan.
    const std::uint16_t order_column = static_cast<std::uint16_t>(plan.column);
    const std::optional<sql::CellLayout> direct =
        plan::build_cell_layout_for(table, std::span<const std::uint16_t>(&order_column, 1));
    plan::RowDecoder order = plan::build_decode_plan(table, {plan.column}, full.scope);
    plan::drop_unneeded_key_slots(order, table);
    Row scratch(direct ? 1 : order.plan.width);
    // A direct read fills the only cell of a one-cell row, while the decode plan puts the value at
    // the column's own position in a wider row.
    const std::size_t order_slot = direct ? 0 : plan.column;
    // A max-heap under the entry order with ties broken by key bytes: the
    // walk meets keys in ascending order, so among equal values the ones
    // met first stay, as a stable sort of every row keeps them.
    auto before = [](const sort::TopKEntry& a, const sort::TopKEntry& b) {
      const std::weak_ordering c = sort::compare_topk_entries(a, b);
      return c < 0 || (c == 0 && a.row_key < b.row_key);
    };
    // Serves as a reusable probe: the ordering options are set once and only sort_value changes,
    // so an entry's key and record are copied only if it enters the heap.
    sort::TopKEntry settings;
    settings.descending = plan.descending;
    settings.nulls_first = plan.nulls_first;
    settings.collation = plan.collation;
    std::size_t visited = 0;
    VIDU_TRY(walk(ByteView(), [&](ByteView key, ByteView record) -> Result<ScanStep, sql::SqlError> {
      // Counts visited entries, not accepted ones, so a WHERE that rejects nearly everything can
      // still be interrupted.
      if ((visited++ % 256) == 0 && cancel && cancel->is_cancelled()) return Err{sql::SqlError::interrupted()};
      if (!VIDU_TRY(accepted(key, record))) return ScanStep::Continue;
      if (direct) VIDU_TRY(sql::read_layout_cells(*direct, key, record, scratch));
      else VIDU_TRY(plan::decode_into(order, key, record, scratch, cancel));
      settings.sort_value = std::move(scratch[order_slot]);
      const bool full_heap = kept.size() >= plan.k;
      // The front is the worst kept entry, and it exists because k is at least 1 here. A tie loses
      // without comparing keys, since the newcomer's key is later. With k = 2 ascending and values
      // 5, 3, 5, 1, the second 5 is dropped and the 1 replaces the first 5, leaving 1, 3.
      if (full_heap && sort::compare_topk_entries(settings, kept.front()) >= 0) return ScanStep::Continue;
      sort::TopKEntry e = settings;
      e.row_key.assign(key.begin(), key.end());
      e.row_record.assign(record.begin(), record.end());
      if (full_heap) {
        // pop_heap moves the worst entry to the back, where it is overwritten; the push_heap below
        // must follow before front is read again.
        std::pop_heap(kept.begin(), kept.end(), before);
        kept.back() = std::move(e);
      } else {
        kept.push_back(std::move(e));
      }
      std::push_heap(kept.begin(), kept.end(), before);
      return ScanStep::Continue;
    }));
    if (cancel && cancel->is_cancelled()) return Err{sql::SqlError::interrupted()};
    // Leaves the entries best first under before, with equal values in key order.
    std::sort_heap(kept.begin(), kept.end(), before);
    for (sort::TopKEntry& e : kept) pairs.emplace_back(std::move(e.row_key), std::move(e.row_record));
  }
  rows.reserve(pairs.size());
  std::size_t n = 0;
  for (const auto& [key, record] : pairs) {
    if ((n++ % 256) == 0 && cancel && cancel->is_cancelled()) return Err{sql::SqlError::interrupted()};
    rows.push_back(VIDU_TRY(plan::decode_row_with_plan(full, ByteView(key), ByteView(record), cancel)));
  }
  return rows;
}

}  // namespace

Result<std::optional<TopKPlan>, sql::SqlError> plan_topk(const sql::SelectStmt& s, const sql::TableSchema& table,
                                                         std::span<const sql::Value> params,
                                                         const plan::AccessPath* where_path) {
  using Out = std::optional<TopKPlan>;
  // Grouping, HAVING, joins and DISTINCT change which rows exist before LIMIT applies. DISTINCT,
  // for example, could merge some of the k kept rows and leave too few.
  if (s.order_by.size() != 1 || !s.limit || !s.group_by.empty() || s.having || !s.joins.empty() || s.distinct ||
      s.from_subquery || s.from_args || s.from_json_table)
    return Out();
  // Aggregates and window functions may depend on rows outside the best k, so cutting the input
  // would change their values.
  for (const sql::SelectItem& item : s.columns)
    if (item.kind == sql::SelectItem::Kind::Expr && item.expr &&
        (plan::expr_contains_window_function(**item.expr) || sql::expr_contains_aggregate(**item.expr, false)))
      return Out();
  if (s.where_clause) {
    const ScanPredicate pred = build_scan_predicate(**s.where_clause, table, params);
    if (std::holds_alternative<std::monostate>(pred)) return Out();
    // If the planner found a narrower path than a full scan, the block is left to it; the path is
    // planned here only when the caller passed none.
    const bool full_scan = where_path
                               ? std::holds_alternative<plan::FullScan>(*where_path)
                               : std::holds_alternative<plan::FullScan>(plan::plan_access_path(
                                     table, s.where_clause->get(), true, params));
    if (!full_scan) return Out();
  }
  const auto order = order_column(s, table);
  if (!order) return Out();
  const sql::ColumnDef& col = *order->first;
  if (col.generated_kind == sql::GeneratedColumnKind::Virtual) return Out();
  if (col.default_expr && !col.default_expr->is<sql::ex::Literal>()) return Out();

  TopKPlan p;
  p.column = col.position;
  p.collation = order->second ? *order->second : col.collation;
  const sql::OrderByItem& o = s.order_by.front();
  p.descending = o.descending;
  // Without an explicit NULLS clause, nulls come first ascending and last descending.
  p.nulls_first = o.nulls_first ? *o.nulls_first : !o.descending;
  // Evaluated only after the shape checks, so a LIMIT or OFFSET error is raised here only for a
  // block that this plan would take.
  const std::int64_t limit = VIDU_TRY(plan::eval_integer_constant(**s.limit, params));
  std::int64_t offset = 0;
  if (s.offset) offset = VIDU_TRY(plan::eval_integer_constant(**s.offset, params));
  // A LIMIT of zero or less leaves k at 0, and run_topk then returns no rows without walking.
  // Otherwise the OFFSET rows are included, because the pipeline drops them later: LIMIT 10 OFFSET
  // 5 gives 15, and a negative OFFSET counts as 0.
  if (limit > 0) {
    const auto l = static_cast<std::uint64_t>(limit);
    const std::uint64_t off = offset > 0 ? static_cast<std::uint64_t>(offset) : 0;
    p.k = off > std::numeric_limits<std::uint64_t>::max() - l ? std::numeric_limits<std::uint64_t>::max() : l + off;
  }
  // Stopping early skips rows whose WHERE test could fail; with a WHERE the
  // whole tree is walked. A REAL key is walked in value order (its numbers,
  // then its NaNs), the other key types whose keys sort as values in key
  // order.
  p.key_order = !s.where_clause && !table.primary_key.empty() && table.primary_key.front() == col.position && !p.descending &&
                p.collation == sql::Collation::Binary &&
                (sql::keys_sort_as_values(col.data_type.tag) || col.data_type.tag == sql::ValueTag::Real) &&
                (!o.nulls_first || *o.nulls_first);
  // skip is still 0 here. A caller that sets it must not have OFFSET applied again to the returned
  // rows, which no longer include the skipped ones.
  return Out(p);
}

Result<std::vector<Row>, sql::SqlError> execute_topk(const TopKPlan& plan, const sql::TableSchema& table,
                                                     const sql::SelectStmt& s, RunView view) {
  // Held in a local so that the pointer passed below stays valid for the whole run.
  const CancelTokenRef token = view.cancel();
  return run_topk(plan, table, s, view.params, token.get(), [&](ByteView start, auto&& visit) {
    return view.for_each_from<sql::SqlError, storage::ScanPoll::PerEntry>(table.name, start, visit);
  });
}

}  // namespace viduvurar::exec
