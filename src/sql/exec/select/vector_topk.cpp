#include "sql/exec/select/vector_topk.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include "sql/eval/run_parameters.hpp"
#include "sql/encoding/row_record.hpp"
#include "sql/eval/column_binding.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/eval/vector_distance.hpp"
#include "sql/eval/vector_distance_bound.hpp"
#include "sql/exec/scan/scan_cell_test.hpp"
#include "sql/exec/scan/scan_keys.hpp"
#include "sql/exec/scan/scan_predicate.hpp"
#include "sql/exec/scan/stored_vector.hpp"
#include "sql/exec/select/pipeline.hpp"
#include "sql/plan/decode_plans.hpp"
#include "sql/plan/expr_facts.hpp"
#include "sql/sort/search_orders.hpp"
#include "sql/translate/classify.hpp"
#include "sql/types/text_util.hpp"
#include "storage/txn/leaf_walk.hpp"
#include "storage/txn/write_scan.hpp"

namespace viduvurar::exec {

namespace {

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
  if (!distance || !is_vector_distance(distance->op)) return std::nullopt;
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

Result<std::optional<VectorTopKLimits>, sql::SqlError> vector_topk_limits(const sql::SelectStmt& s,
                                                                          std::span<const sql::Value> params) {
  using Out = std::optional<VectorTopKLimits>;
  if (!s.limit) return Out();
  const std::int64_t limit = VIDU_TRY(plan::eval_integer_constant(**s.limit, params));
  if (limit <= 0) return Out();
  std::int64_t offset = 0;
  if (s.offset) offset = std::max<std::int64_t>(VIDU_TRY(plan::eval_integer_constant(**s.offset, params)), 0);
  return Out(VectorTopKLimits{static_cast<std::uint64_t>(limit), static_cast<std::uint64_t>(offset)});
}

Result<std::optional<VectorTopKPlan>, sql::SqlError> plan_vector_topk(const sql::SelectStmt& s,
                                                                      const sql::TableSchema& table,
                                                                      std::span<const sql::Value> params) {
  using Out = std::optional<VectorTopKPlan>;
  const std::optional<VectorDistanceOrder> by = vector_distance_order(s, table);
  if (!by) return Out();
  const sql::OrderByItem& item = s.order_by[0];
  const std::optional<VectorTopKLimits> limits = VIDU_TRY(vector_topk_limits(s, params));
  if (!limits) return Out();
  VectorTopKPlan p{*item.expr, std::nullopt, limits->limit, limits->offset, item.nulls_first.value_or(true),
                   by->column};
  if (s.where_clause) p.where = **s.where_clause;
  return Out(std::move(p));
}

namespace {

// The right operand of the distance when it is the same for every row: a
// literal or a parameter, possibly cast. Evaluating it once gives what the
// evaluator gives per row.
bool row_independent(const sql::Expr& e) {
  if (e.as<sql::ex::Literal>() || e.as<sql::ex::Parameter>()) return true;
  if (const auto* c = e.as<sql::ex::Cast>()) return row_independent(*c->expr);
  return false;
}

// The distance read from the stored VECTOR cell in place: no value is built
// for the cell and the query vector is evaluated once, at the first row that
// reaches the distance. Rows whose cell is not a stored vector of the query's
// dimension (a record older than the column, a damaged cell, a mismatch)
// take the evaluator, which gives their value or error.
struct DirectDistance {
  eval::VectorDistanceKind kind = eval::VectorDistanceKind::L2;
  std::size_t position = 0;           // the column's record position
  const sql::Expr* query_expr = nullptr;  // the bound right operand
  bool evaluated = false;
  std::optional<eval::QueryVector> query;  // none: not a VECTOR, every row takes the evaluator
  eval::DistanceBoundQuery bound_query;    // the query as the lower bounds read it

  // The payload of the row's cell when it can be read in place (its
  // components start 2 bytes in), nullptr when the row takes the evaluator;
  // `null` set for a NULL cell.
  [[gnu::always_inline]] const std::uint8_t* cell(ByteView record, bool& null) const noexcept {
    return stored_vector_payload(record, position, query->components.size(), null);
  }
};

std::optional<DirectDistance> direct_distance(const sql::Expr& bound_order, const sql::TableSchema& table,
                                              std::uint16_t column) {
  const auto* op = bound_order.as<sql::ex::BinaryOp>();
  if (!op || !row_independent(*op->right)) return std::nullopt;
  const std::optional<std::size_t> position = stored_vector_position(table, column);
  if (!position) return std::nullopt;  // a generated column: the evaluator computes it
  DirectDistance d;
  d.kind = vector_distance_kind(op->op);
  d.position = *position;
  d.query_expr = op->right.get();
  return d;
}

// Rows read in place wait here in scan order, so that their distances are
// computed several at a time. A row viewed in a leaf is kept as a view, the
// leaf held until the batch is used; any other row (its bytes live for one
// visit) is copied.
class PendingRows {
 public:
  static constexpr std::size_t kBatch = 16;
  bool full() const noexcept { return count_ == kBatch; }
  bool empty() const noexcept { return count_ == 0; }
  std::size_t size() const noexcept { return count_; }
  void add(ByteView key, ByteView record, const std::uint8_t* payload, const storage::SharedPage* leaf) {
    Entry& e = entries_[count_++];
    e.key_size = key.size();
    e.record_size = record.size();
    e.payload = static_cast<std::size_t>(payload - record.data());
    if (leaf) {
      if (leaves_.empty() || leaves_.back() != *leaf) leaves_.push_back(*leaf);
      e.key = key.data();
      e.record = record.data();
      return;
    }
    e.key = nullptr;
    e.key_at = arena_.size();
    arena_.insert(arena_.end(), key.begin(), key.end());
    e.record_at = arena_.size();
    arena_.insert(arena_.end(), record.begin(), record.end());
  }
  ByteView key(std::size_t i) const noexcept {
    const Entry& e = entries_[i];
    return {e.key ? e.key : arena_.data() + e.key_at, e.key_size};
  }
  ByteView record(std::size_t i) const noexcept {
    const Entry& e = entries_[i];
    return {e.key ? e.record : arena_.data() + e.record_at, e.record_size};
  }
  // The first component of each row, for vector_distances.
  void components(const unsigned char** out) const noexcept {
    for (std::size_t i = 0; i < count_; ++i) out[i] = record(i).data() + entries_[i].payload + 2;
  }
  void clear() noexcept {
    count_ = 0;
    arena_.clear();
    leaves_.clear();
  }

 private:
  struct Entry {
    const std::uint8_t* key = nullptr;  // null: copied into the arena
    const std::uint8_t* record = nullptr;
    std::size_t key_at = 0, key_size = 0, record_at = 0, record_size = 0, payload = 0;
  };
  Entry entries_[kBatch];
  std::size_t count_ = 0;
  std::vector<std::uint8_t> arena_;
  std::vector<storage::SharedPage> leaves_;  // the leaves the views point into
};

// Asks for the lines of `bytes` bytes from `at` (nothing is read).
void prefetch_bytes(const std::uint8_t* at, std::size_t bytes) noexcept {
  constexpr std::uintptr_t kLine = 64;
  const auto end = reinterpret_cast<std::uintptr_t>(at) + bytes;
  for (auto line = reinterpret_cast<std::uintptr_t>(at) & ~(kLine - 1); line < end; line += kLine)
    __builtin_prefetch(reinterpret_cast<const void*>(line));
}

// The rows of a leaf lie at a steady stride in memory (cells of one size
// stored one after another), and a walk reads a row's bytes only when it
// reaches it, so every row would wait for memory in turn. This asks the
// bytes `ahead` strides on into the CPU cache once two rows have shown the
// stride; a wrong guess (a new leaf, rows of another size) only costs a
// hint that goes unused. Nothing is read through it.
class StridePrefetch {
 public:
  // Asks for the line in front of the row `kAhead` strides on and its first
  // `bytes` bytes (its first line at least).
  void next(ByteView record, std::size_t bytes) noexcept {
    const auto at = reinterpret_cast<std::uintptr_t>(record.data());
    const std::uintptr_t stride = at - last_;  // modulo 2^64: a step down wraps
    last_ = at;
    if (stride == 0 || (stride > kMaxStride && -stride > kMaxStride)) return;
    // From a line before the record: the cell's header precedes it.
    const std::uintptr_t from = at + kAhead * stride - 64;
    const std::uintptr_t end = std::max<std::uintptr_t>(bytes, 64) + 64;
    for (std::uintptr_t line = 0; line < end; line += 64)
      __builtin_prefetch(reinterpret_cast<const void*>(from + line));
  }

 private:
  static constexpr std::uintptr_t kMaxStride = 4096;
  static constexpr std::uintptr_t kAhead = 2;
  std::uintptr_t last_ = 0;
};

// The bytes of a leaf cell up to the end of the record cell at `position`
// (where a cell test reads to), or 64 when that cell is not found.
std::size_t tested_prefix(const storage::LeafRow& row, std::size_t position) noexcept {
  std::uint8_t tag = 0;
  ByteView payload;
  if (sql::locate_column_at(row.value, position, tag, payload) != sql::CellAt::Found) return 64;
  const auto end = static_cast<std::size_t>(payload.data() + payload.size() - row.value.data());
  return storage::kLeafCellHeaderSize + 1 + row.key.size() + end;
}

// The general ORDER BY sorts REAL values with every NaN equal to every other
// and above +inf, -0.0 equal to 0.0, and NULL before (NULLS FIRST) or after
// every value, ties in input (scan) order. A distance given to the heap is
// the value whose IEEE 754 total-order place is that order's: each NaN is
// one NaN, a zero is +0.0, and a NULL is a NaN beyond one end of the total
// order (the negative NaN of the least key before -inf, or the positive NaN
// of the greatest key after the one NaN), where no other distance lies, so
// the heap keeps and orders the rows the general sort would, and a LIMIT
// gives a prefix of the same query's rows without it.
constexpr double kTopkSortedNaN = std::numeric_limits<double>::quiet_NaN();
inline double topk_sorted_distance(double d) noexcept {
  if (std::isnan(d)) return kTopkSortedNaN;
  return d == 0.0 ? 0.0 : d;
}
inline double topk_null_distance(bool nulls_first) noexcept {
  return std::bit_cast<double>(nulls_first ? ~std::uint64_t{0} : ~std::uint64_t{0} >> 1);
}

// The rows of a leaf left once a number test has turned away those it
// fails, before any other work on them: `kept` gets the index of every row
// the test does not fail (it holds, or it is undecided), of every row not
// viewed in the leaf, and of every row whose visit number (`first` + index)
// is a multiple of 256, which the caller's general path polls on; the
// count is returned. A row laid out as the reference `fixed` was made from
// is decided at its tested cell's fixed offset, any other through
// tested_record. The next
// leaf's cells are asked for a row at a time, `cell_bytes` of each, as the
// rows are tested. One tight pass without branches on the verdicts, so that
// rows whose cells arrive late overlap.
[[gnu::noinline]] std::size_t rows_not_failing(const NumberCellTest& test, const FixedOffsetTest* fixed,
                                               std::span<const storage::LeafRow> rows, std::size_t position,
                                               std::uint64_t first, storage::CellPrefetch& next_cells,
                                               std::size_t cell_bytes, std::uint32_t* kept) noexcept {
  std::size_t k = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    next_cells.step(cell_bytes);
    const storage::LeafRow& r = rows[i];
    CellVerdict verdict = fixed ? fixed->verdict(r.value) : CellVerdict::Undecided;
    if (verdict == CellVerdict::Undecided) verdict = tested_record(test, r.value, position).verdict;
    const bool general = !r.in_leaf || ((first + i) % 256) == 0;
    kept[k] = static_cast<std::uint32_t>(i);
    k += general || verdict != CellVerdict::Fails;
  }
  return k;
}

// One pass over the table: every row that passes the WHERE gets its
// distance, a max-heap keeps the best limit + offset under (distance order
// above, scan sequence), and the kept rows come out sorted, cut and
// projected. `walk` visits the stored rows in key order.
template <class Walk>
Result<QueryResult, sql::SqlError> run_exact(const VectorTopKPlan& plan, const sql::TableSchema& table,
                                             const sql::SelectStmt& select, std::span<const sql::Value> params,
                                             const CancelToken* cancel, Walk&& walk) {
  using Step = Result<storage::ScanStep, sql::SqlError>;
  VIDU_TRY(sort::poll(cancel));
  const std::uint64_t k =
      plan.offset > std::numeric_limits<std::uint64_t>::max() - plan.k ? std::numeric_limits<std::uint64_t>::max()
                                                                        : plan.k + plan.offset;
  const double null_distance = topk_null_distance(plan.nulls_first);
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
  std::optional<DirectDistance> direct = direct_distance(order, table, plan.column);
  // A WHERE that is one column compared with a constant is tested on the
  // stored cell, without decoding or evaluating.
  std::optional<ColumnCompare> cell_test;
  std::optional<sql::Expr> where;
  if (plan.where) {
    if (ScanPredicate p = build_scan_predicate(*plan.where, table, params);
        auto* c = std::get_if<ColumnCompare>(&p))
      cell_test = std::move(*c);
    else
      where = eval::bind_column_positions(*plan.where, *scope);
  }
  const std::optional<plan::RowDecoder> filter_reader = where ? reader_of(*plan.where) : std::nullopt;
  // The cell test's number form, made once (compare_scan_keys makes it per row).
  const std::optional<NumberCellTest> number_test = cell_test ? NumberCellTest::of(*cell_test) : std::nullopt;
  auto worse = [](const sort::VectorTopKCandidate& a, const sort::VectorTopKCandidate& b) {
    return sort::compare_vector_candidates(a, b) < 0;
  };
  std::vector<sort::VectorTopKCandidate> kept;
  std::uint64_t seq = 0;
  std::uint64_t visited = 0;
  // Once the heap is full, the order key of its worst distance: a later row
  // (its seq is larger) enters only with a smaller key, so a later row never
  // displaces a kept row of the same distance, and most rows are turned
  // away by one integer comparison.
  std::int64_t bar = std::numeric_limits<std::int64_t>::max();
  bool heap_full = false;
  // Offers the next distance in scan order to the heap; `row_of` makes the
  // row only when the heap takes it.
  // `distance`: topk_sorted_distance of the row's distance, or null_distance.
  auto offer = [&](double distance, auto&& row_of) -> Result<void, sql::SqlError> {
    const std::uint64_t at = seq++;
    if (heap_full && sort::distance_order_key(distance) >= bar) return {};
    sort::VectorTopKCandidate c;
    c.distance = distance;
    c.seq = at;
    if (heap_full) {
      std::pop_heap(kept.begin(), kept.end(), worse);
      kept.pop_back();
    }
    c.row_values = VIDU_TRY(row_of());
    kept.push_back(std::move(c));
    std::push_heap(kept.begin(), kept.end(), worse);
    heap_full = kept.size() >= k;
    if (heap_full) bar = sort::distance_order_key(kept.front().distance);
    return {};
  };
  PendingRows pending;
  // The test of the bounds against the worst kept distance, remade when it changes.
  eval::DistanceRejection rejection;
  rejection.worst = std::numeric_limits<double>::quiet_NaN();
  auto flush = [&]() -> Result<void, sql::SqlError> {
    if (pending.empty()) return {};
    struct Clear {
      PendingRows& rows;
      ~Clear() { rows.clear(); }
    } clear{pending};  // also when a row fails: the batch is used once
    constexpr std::size_t kBatch = PendingRows::kBatch;
    const std::size_t count = pending.size();
    const unsigned char* rows[kBatch];
    pending.components(rows);
    // Once the heap is full, a row whose proven lower bound is at least the
    // worst kept distance cannot enter (a later row needs a strictly smaller
    // key): only the other rows are measured. The worst kept distance only
    // falls during the batch, so the one at its start rejects soundly.
    bool measured[kBatch];
    const unsigned char* measure[kBatch];
    std::size_t measuring = 0;
    const double worst = heap_full ? kept.front().distance : 0.0;
    if (heap_full && direct->bound_query.usable && std::isfinite(worst)) {
      if (!(rejection.worst == worst))
        rejection = eval::make_distance_rejection(direct->kind, direct->bound_query, worst);
      bool rejected[kBatch];
      eval::vector_distance_rejections(direct->kind, rows, count, direct->bound_query, rejection, rejected);
      for (std::size_t i = 0; i < count; ++i) {
        measured[i] = !rejected[i];
        if (measured[i]) measure[measuring++] = rows[i];
      }
    } else {
      for (std::size_t i = 0; i < count; ++i) {
        measured[i] = true;
        measure[i] = rows[i];
      }
      measuring = count;
    }
    double d[kBatch];
    bool null[kBatch];
    eval::vector_distances(direct->kind, measure, measuring, *direct->query, d, null);
    for (std::size_t i = 0, j = 0; i < count; ++i) {
      if (!measured[i]) {
        ++seq;  // the row's place in scan order, as if it had been offered
        continue;
      }
      VIDU_TRY(offer(null[j] ? null_distance : topk_sorted_distance(d[j]), [&] {
        return plan::decode_row_with_plan(full, pending.key(i), pending.record(i), cancel);
      }));
      ++j;
    }
    return {};
  };
  // The rows of a batch come before the row being visited: their errors first.
  auto fail = [&](sql::SqlError e) -> Step {
    VIDU_TRY(flush());
    return Err{std::move(e)};
  };
  const bool batch = direct && !where;
  // What the next rows' visits read: the whole row where every row's
  // vector is read, else the front of the row (a WHERE decides first).
  StridePrefetch ahead;
  const bool whole_rows_read = batch && !cell_test;
  // A row whose vector is read in place joins the batch. One that passed a
  // cell test has its vector asked for now: it is read at the flush.
  auto batch_row = [&](ByteView key, ByteView record, const std::uint8_t* payload,
                       const storage::SharedPage* leaf) -> Result<void, sql::SqlError> {
    if (leaf && !whole_rows_read) prefetch_bytes(payload, 2 + 4 * direct->query->components.size());
    pending.add(key, record, payload, leaf);
    if (pending.full()) VIDU_TRY(flush());
    return {};
  };
  // `leaf`: the leaf the row is viewed in (held by the walk), else null.
  auto visit = [&](ByteView key, ByteView record, const storage::SharedPage* leaf) -> Step {
    if ((visited++ % 256) == 0) VIDU_TRY(sort::poll(cancel));
    if (!leaf) ahead.next(record, whole_rows_read ? record.size() : 0);
    if (cell_test && !VIDU_TRY(compare_scan_keys(*cell_test, key, record))) return storage::ScanStep::Continue;
    Row row;
    if (where) {
      row = VIDU_TRY(plan::decode_row_with_plan(filter_reader ? *filter_reader : full, key, record, cancel));
      if (!filter_passes(VIDU_TRY(eval::eval_in_row(*where, *scope, row, params, cancel))))
        return storage::ScanStep::Continue;
    }
    const bool whole = where && !filter_reader;
    if (direct && !direct->evaluated) {
      const sql::Value q = VIDU_TRY(eval::eval_in_row(*direct->query_expr, *scope, Row(table.columns.size()), params, cancel));
      direct->evaluated = true;
      if (q.is(sql::ValueTag::Vector)) {
        direct->query = eval::make_query_vector(q.as_vector());
        direct->bound_query = eval::make_distance_bound_query(direct->kind, *direct->query);
      }
    }
    if (direct && direct->query) {
      bool null = false;
      if (const std::uint8_t* payload = direct->cell(record, null)) {
        if (batch) {
          VIDU_TRY(batch_row(key, record, payload, leaf));
          return storage::ScanStep::Continue;
        }
        const std::optional<double> d = eval::vector_distance(direct->kind, payload + 2, *direct->query);
        VIDU_TRY(offer(d ? topk_sorted_distance(*d) : null_distance, [&]() -> Result<Row, sql::SqlError> {
          if (whole) return std::move(row);
          return plan::decode_row_with_plan(full, key, record, cancel);
        }));
        return storage::ScanStep::Continue;
      }
      if (null) {
        VIDU_TRY(flush());
        VIDU_TRY(offer(null_distance, [&]() -> Result<Row, sql::SqlError> {
          if (whole) return std::move(row);
          return plan::decode_row_with_plan(full, key, record, cancel);
        }));
        return storage::ScanStep::Continue;
      }
      VIDU_TRY(flush());
    }
    if (!whole) row = VIDU_TRY(plan::decode_row_with_plan(order_reader ? *order_reader : full, key, record, cancel));
    const sql::Value d = VIDU_TRY(eval::eval_in_row(order, *scope, row, params, cancel));
    double distance = 0;
    switch (d.tag()) {
      case sql::ValueTag::Null: distance = null_distance; break;
      case sql::ValueTag::Integer: distance = topk_sorted_distance(static_cast<double>(d.as_int())); break;
      case sql::ValueTag::Real: distance = topk_sorted_distance(d.as_real()); break;
      default:
        return Err{sql::SqlError::invalid_value("ORDER BY vector distance produced a non-numeric " +
                                                sql::fmt_data_type(sql::type_of(d)))};
    }
    VIDU_TRY(offer(distance, [&]() -> Result<Row, sql::SqlError> {
      if (whole || !order_reader) return std::move(row);
      return plan::decode_row_with_plan(full, key, record, cancel);
    }));
    return storage::ScanStep::Continue;
  };
  auto visit_row = [&](ByteView key, ByteView record, const storage::SharedPage* leaf) -> Step {
    Step step = visit(key, record, leaf);
    if (!step && !pending.empty()) return fail(std::move(step).error());
    return step;
  };
  // A leaf at a time: while its rows are scored, the next leaf's cells are
  // asked for, a cell per row: as long as the row in hand where every
  // vector is read, else the first line (what a cell test reads).
  storage::CellPrefetch next_cells;
  std::size_t cell_bytes = 64;
  std::vector<std::uint32_t> survivors;  // the rows of a leaf a number test did not turn away
  auto visit_leaf = [&](const storage::LeafRows& leaf) -> Step {
    next_cells.start(leaf.next);
    // Under a number test, a row that fails it is read only up to the tested
    // cell: the next leaf's cells are asked for that far (as far as in this
    // leaf's first row), often one line where a fixed guess takes two.
    if (number_test && !whole_rows_read && !leaf.rows.empty() && leaf.rows.front().in_leaf)
      cell_bytes = tested_prefix(leaf.rows.front(), number_test->position);
    // Whether rows take the common path below: the query known (the first
    // visit evaluates it) and a vector read in place.
    bool common = batch && direct->evaluated && direct->query;
    std::size_t dimension = common ? direct->query->components.size() : 0;
    // Without a test, each row's vector is found at the offset it has in the
    // leaf's first row where the row is laid out alike.
    const std::optional<FixedVectorCell> fixed_vector =
        common && !cell_test && !leaf.rows.empty() && leaf.rows.front().in_leaf
            ? FixedVectorCell::of(leaf.rows.front().value, direct->position, dimension)
            : std::nullopt;
    // One row as visit takes it, `visited` its visit number (inlined into
    // both loops below: a call per row costs the whole-row walks ~4 %).
    auto visit_one = [&](const storage::LeafRow& r) __attribute__((always_inline)) -> Step {
      // The common row, as visit takes it, without its general steps: a
      // stored vector read in place, batched in the leaf it lies in.
      if (common && r.in_leaf && visited % 256 != 0) {
        const std::uint8_t* payload = nullptr;
        bool null = false;
        // A number compared with an INTEGER or REAL cell is decided on the
        // record's bytes, in the same pass that finds the vector; any other
        // test (and an undecided cell) as visit does.
        const CellVerdict verdict =
            number_test ? tested_vector_payload(*number_test, r.value, direct->position, dimension, payload, null)
                        : CellVerdict::Undecided;
        if (verdict == CellVerdict::Fails) {
          ++visited;
          return storage::ScanStep::Continue;
        }
        if (verdict == CellVerdict::Undecided) {
          if (cell_test) {
            auto pass = compare_scan_keys(*cell_test, r.key, r.value);
            if (!pass) return fail(std::move(pass).error());
            if (!*pass) {
              ++visited;
              return storage::ScanStep::Continue;
            }
          }
          if (fixed_vector) payload = fixed_vector->payload(r.value);
          if (!payload) payload = stored_vector_payload(r.value, direct->position, dimension, null);
        }
        if (payload) {
          ++visited;
          VIDU_TRY(batch_row(r.key, r.value, payload, leaf.leaf));
          return storage::ScanStep::Continue;
        }
      }
      const Step step = VIDU_TRY(visit_row(r.key, r.value, r.in_leaf ? leaf.leaf : nullptr));
      if (!common && batch && direct->evaluated && direct->query) {
        common = true;
        dimension = direct->query->components.size();
      }
      return step;
    };
    if (common && number_test) {
      // Most rows fail the test: they are turned away in one pass first and
      // only the others are visited, each under its own visit number.
      survivors.resize(leaf.rows.size());
      const std::uint64_t first = visited;
      // The layout of the leaf's first row, which its other rows mostly share.
      const std::optional<FixedOffsetTest> fixed =
          !leaf.rows.empty() && leaf.rows.front().in_leaf
              ? FixedOffsetTest::of(*number_test, leaf.rows.front().value, direct->position)
              : std::nullopt;
      const std::size_t left = rows_not_failing(*number_test, fixed ? &*fixed : nullptr, leaf.rows,
                                                direct->position, first, next_cells, cell_bytes, survivors.data());
      for (std::size_t j = 0; j < left; ++j) {
        visited = first + survivors[j];
        if (VIDU_TRY(visit_one(leaf.rows[survivors[j]])) == storage::ScanStep::Stop) return storage::ScanStep::Stop;
      }
      visited = first + leaf.rows.size();
      next_cells.finish(cell_bytes);
      return storage::ScanStep::Continue;
    }
    for (const storage::LeafRow& r : leaf.rows) {
      if (whole_rows_read) cell_bytes = storage::kLeafCellHeaderSize + 1 + r.key.size() + r.value.size();
      next_cells.step(cell_bytes);
      if (VIDU_TRY(visit_one(r)) == storage::ScanStep::Stop) return storage::ScanStep::Stop;
    }
    next_cells.finish(cell_bytes);
    return storage::ScanStep::Continue;
  };
  auto walked = walk(visit_row, visit_leaf);
  if (!walked) {
    VIDU_TRY(flush());
    return Err{std::move(walked).error()};
  }
  VIDU_TRY(flush());
  kept = VIDU_TRY(sort::sort_vector_candidates(std::move(kept), cancel));
  std::vector<Row> rows;
  const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(plan.offset, kept.size()));
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(plan.k, kept.size() - skip));
  rows.reserve(take);
  for (std::size_t i = skip; i < skip + take; ++i) {
    if ((i - skip) % 256 == 0) VIDU_TRY(sort::poll(cancel));
    rows.push_back(std::move(kept[i].row_values));
  }
  return project_rows(table.columns, select.columns, rows, params, cancel, scope.get());
}

}  // namespace

StageResult run_vector_topk(const VectorTopKPlan& plan, const sql::TableSchema& table, const sql::SelectStmt& select,
                            RunView view) {
  const CancelTokenRef token = view.cancel();
  return std::optional<QueryResult>(
      VIDU_TRY(run_exact(plan, table, select, view.params, token.get(), [&](auto&& visit_row, auto&& visit_leaf) {
        // A walk in bounded memory: a snapshot's page map is left as it was.
        if (storage::ReadTxn* snapshot = view.snapshot())
          return storage::walk_leaves<sql::SqlError>(*snapshot, table.name, visit_leaf);
        return view.walk_entries<sql::SqlError>(
            table.name, [&](ByteView key, ByteView record) { return visit_row(key, record, nullptr); });
      })));
}

}  // namespace viduvurar::exec
