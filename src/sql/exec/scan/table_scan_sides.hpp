// The scans' shared machinery: the walks of a read view (ViewSide), the
// context of one scan, and the batches an index walk collects. Private to
// the scan sources (table_scan.cpp, table_scan_grouped.cpp); callers use
// table_scan.hpp.
//
// Invariants: the walks test the cancellation token as table_scan.hpp says
// (per entry of a table walk, per leaf of an index walk); a ScanContext builds its full decoder and the main
// plan's cell layout at most once, when first asked for; an IndexBatch
// holds the keys (or built rows) of one batch and the entry it stopped at.
#pragma once


#include <algorithm>

#include "sql/catalog/table_definition.hpp"
#include "sql/encoding/cell_layout.hpp"
#include "sql/encoding/key.hpp"
#include "sql/encoding/row_record.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/eval/run_parameters.hpp"
#include "sql/exec/scan/index_entry_row.hpp"
#include "sql/exec/scan/inverted_scan.hpp"
#include "sql/exec/scan/jsonb_path_scan.hpp"
#include "sql/exec/scan/scan_cell_test.hpp"
#include "sql/exec/scan/scan_filter.hpp"
#include "sql/exec/scan/scan_keys.hpp"
#include "sql/exec/scan/scan_predicate.hpp"
#include "sql/plan/cell_layout_plan.hpp"
#include "sql/plan/index_paths.hpp"
#include "sql/plan/planner.hpp"
#include "sql/plan/pushdown.hpp"
#include "sql/sort/row_compare.hpp"
#include "sql/types/compare.hpp"
#include "storage/txn/read_view.hpp"

namespace viduvurar::exec::scan_detail {

using plan::build_decode_plan;
using plan::build_full_decoder;
using plan::decode_into;
using plan::decode_plan_remove_columns;
using plan::decode_row_with_plan;
using plan::referenced_columns;
using plan::RowDecoder;
using storage::ScanStep;
using Step = Result<ScanStep, sql::SqlError>;

// The walks of one scan over a read view of either transaction. Table
// walks read the token before every entry; index walks once per leaf.
struct ViewSide {
  storage::ReadView view;
  const CancelToken* cancel() const { return view.cancel().get(); }
  template <class V>
  Result<void, sql::SqlError> full_walk(std::string_view name, V&& v) {
    return view.walk_entries<sql::SqlError>(name, std::forward<V>(v));
  }
  template <class V>
  Result<void, sql::SqlError> table_walk(std::string_view name, ByteView start, V&& v) {
    return view.for_each_from<sql::SqlError, storage::ScanPoll::PerEntry>(name, start, std::forward<V>(v));
  }
  template <class V>
  Result<void, sql::SqlError> index_walk(std::string_view name, ByteView start, V&& v) {
    return view.for_each_from<sql::SqlError, storage::ScanPoll::PerLeaf>(name, start, std::forward<V>(v));
  }
  template <class V>
  Result<void, sql::SqlError> table_walk_back(std::string_view name, const storage::BackwardStart& start,
                                              V&& v) {
    return view.for_each_back<sql::SqlError, storage::ScanPoll::PerEntry>(name, start, std::forward<V>(v));
  }
  template <class V>
  Result<void, sql::SqlError> index_walk_back(std::string_view name, const storage::BackwardStart& start,
                                              V&& v) {
    return view.for_each_back<sql::SqlError, storage::ScanPoll::PerLeaf>(name, start, std::forward<V>(v));
  }
  Result<std::optional<std::vector<std::uint8_t>>, sql::SqlError> get(std::string_view name, ByteView key) {
    if (is_cancelled(view.cancel())) return Err{sql::SqlError::interrupted()};
    return VIDU_TRY(view.get(name, key));
  }
  // The rows under keys key_at(0..count) of one table, each present one
  // visited (key, value) until the visitor stops; a value is valid during
  // its call only (read in place, or into `buffer`); the visitor must not
  // write to the table.
  template <class KeyAt, class V>
  Result<void, sql::SqlError> get_each(std::string_view name, std::size_t count, KeyAt&& key_at,
                                       std::vector<std::uint8_t>& buffer, V&& visit) {
    return view.get_each<sql::SqlError>(name, count, std::forward<KeyAt>(key_at), buffer, std::forward<V>(visit));
  }
  // The same for keys in ascending order, key_at free of side effects: a
  // snapshot loads the leaves the next keys fall in together.
  template <class KeyAt, class V>
  Result<void, sql::SqlError> get_each_ascending(std::string_view name, std::size_t count, KeyAt&& key_at,
                                                 std::vector<std::uint8_t>& buffer, V&& visit) {
    return view.get_each_ahead<sql::SqlError>(name, count, key_at, key_at, buffer, std::forward<V>(visit));
  }
  // The same where key_at has side effects (it is asked once per key, just
  // before that key's row is visited), or for keys in any order: `peek_key`
  // gives the same keys, free of side effects, to find the leaves ahead
  // (loads that pay most for keys near each other; a leaf loaded ahead and
  // never visited costs its load only).
  template <class KeyAt, class PeekKey, class V>
  Result<void, sql::SqlError> get_each_ahead(std::string_view name, std::size_t count, KeyAt&& key_at,
                                             PeekKey&& peek_key, std::vector<std::uint8_t>& buffer, V&& visit) {
    return view.get_each_ahead<sql::SqlError>(name, count, std::forward<KeyAt>(key_at), std::forward<PeekKey>(peek_key),
                                              buffer, std::forward<V>(visit));
  }
  std::uint64_t entry_count(std::string_view name) { return view.entry_count(name); }
};

// The rows under `keys` of a table, visited in the keys' order (absent keys
// skipped) until the visitor stops, each leaf loaded together with the
// leaves the next keys fall in: what one get per key would visit.
// `keys` is a span of key buffers or a PostingKeys: what gives size() and,
// by position, a key as a ByteView.
template <class Keys, class V>
Result<void, sql::SqlError> fetch_batch_rows(ViewSide& side, std::string_view table, const Keys& keys, V&& visit) {
  std::vector<std::uint8_t> buffer;
  const auto key_at = [&](std::size_t k) { return ByteView(keys[k]); };
  return side.get_each_ahead(table, keys.size(), key_at, key_at, buffer, std::forward<V>(visit));
}

struct ScanContext {
  const sql::TableSchema& table;
  const sql::Expr* filter;
  std::optional<std::uint64_t> limit;
  const CancelToken* cancel;
  const ScanFilterPlan* plans;
  std::span<const sql::Value> params;  // the run's, which the filter's `$N` read

  std::uint64_t skip = 0;  // leading rows that pass the filter and are counted, not decoded or returned

  // The decoder of every column, the main decoder's cell layout and the
  // table's column scope, each built when first asked for (the scope taken
  // from the caller's plans when they bring one): a walk that builds its
  // rows from index entries with no filter to test needs none of them, and
  // a scan without plans whose rows the cell layout reads builds no decoder.
  mutable std::optional<RowDecoder> full_decoder{};
  mutable std::optional<std::optional<sql::CellLayout>> main_cells{};
  mutable std::shared_ptr<const eval::ColumnScope> scope{};
  const RowDecoder& full() const {
    if (!full_decoder) {
      full_decoder = build_full_decoder(table, scope);
      scope = full_decoder->scope;
    }
    return *full_decoder;
  }
  // The scope of a whole row of the table (every decoder's positions).
  const eval::ColumnScope& whole_scope() const {
    if (!scope) scope = std::make_shared<const eval::ColumnScope>(eval::build_column_scope(table.columns));
    return *scope;
  }
  // The main decoder's columns, read straight from the cells (without plans
  // every column, each to its own slot, as the full decoder places them);
  // none when they cannot be.
  const sql::CellLayout* main_layout() const {
    if (!main_cells) {
      if (plans) {
        main_cells.emplace(plan::decoder_cell_layout(table, *plans->main, true));
      } else {
        main_cells.emplace(plan::whole_row_cell_layout(table));
      }
    }
    return *main_cells ? &**main_cells : nullptr;
  }
  // Values per row: the table's width (every decoder's).
  std::size_t width() const { return table.columns.size(); }

  bool full_enough(std::size_t collected) const { return limit && collected >= *limit; }

  // The filter tested on the rows laid out by one decoder: the first few
  // rows through the general evaluator, the rest through a program compiled
  // for that decoder's scope (the same value or error, without looking the
  // names up and walking the tree again per row), so a walk that hands over
  // a handful of rows never pays for compiling one.
  static constexpr std::uint32_t kRowsBeforeProgram = 8;
  mutable std::uint32_t rows_tested = 0;
  mutable std::optional<ScanFilterProgram> program{};
  mutable const eval::ColumnScope* program_scope = nullptr;
  Result<bool, sql::SqlError> passes(const Row& row, const eval::ColumnScope& row_scope) const {
    if (rows_tested < kRowsBeforeProgram) {
      ++rows_tested;
      const sql::Value v = VIDU_TRY(eval::eval_in_row(*filter, row_scope, row, params, cancel));
      return filter_passes(v);
    }
    if (program_scope != &row_scope) {
      program = ScanFilterProgram::compile(*filter, row_scope, params);
      program->fold_constants();
      program_scope = &row_scope;
    }
    return program->passes(row, cancel);
  }

  // The row of an entry that passed a pushed-down test: through the
  // caller's main plan, else whole.
  Result<Row, sql::SqlError> decode_row(ByteView key, ByteView record) const {
    if (const sql::CellLayout* layout = main_layout()) {
      Row row(width());
      VIDU_TRY(sql::read_layout_cells(*layout, key, record, row));
      return row;
    }
    return decode_row_with_plan(plans ? *plans->main : full(), key, record, cancel);
  }

  // Whether the entry passes the filter, decoding no more than the filter
  // reads where the caller's plans say which columns that is (every column
  // otherwise); without a filter nothing is decoded.
  Result<bool, sql::SqlError> kept(ByteView key, ByteView record) const {
    if (!filter) return true;
    if (!plans) {
      const Row row = VIDU_TRY(decode_row(key, record));
      return passes(row, whole_scope());
    }
    const Row row = VIDU_TRY(decode_row_with_plan(*plans->filter, key, record, cancel));
    return passes(row, *plans->filter->scope);
  }

  // The row, or none when the filter drops it. With the caller's plans the
  // filter's columns are decoded and tested first, the rest only for rows
  // that pass.
  Result<std::optional<Row>, sql::SqlError> produce(ByteView key, ByteView record) const {
    if (plans && filter) {
      VIDU_ASSERT(plans->filter != nullptr && plans->rest != nullptr, "scan filter has a decode plan");
      Row row = VIDU_TRY(decode_row_with_plan(*plans->filter, key, record, cancel));
      if (!VIDU_TRY(passes(row, *plans->filter->scope))) return std::optional<Row>();
      VIDU_TRY(decode_into(*plans->rest, key, record, row, cancel));
      return std::optional<Row>(std::move(row));
    }
    Row row = VIDU_TRY(decode_row(key, record));
    if (filter && !VIDU_TRY(passes(row, whole_scope()))) return std::optional<Row>();
    return std::optional<Row>(std::move(row));
  }
};

inline bool tripped(const CancelToken* t) { return t && t->is_cancelled(); }

using Verdict = Result<KeyRangeVerdict, sql::SqlError>;

// Whether a key's first part is a REAL whose value other keys also hold: a
// zero (-0.0 and 0.0) or a NaN (of either sign, any payload).
inline bool real_part_has_twins(ByteView key) noexcept {
  if (key.size() < 9 || key[0] != static_cast<std::uint8_t>(sql::KeyTag::Real)) return false;
  if (sql::key_part_is_nan(key)) return true;
  std::uint64_t b = 0;
  for (std::size_t i = 1; i < 9; ++i) b = (b << 8) | key[i];
  // The stored forms of 0.0 and -0.0.
  return b == 0x8000000000000000ull || b == 0x7FFFFFFFFFFFFFFFull;
}

// The primary keys one batch of an index walk collects: an entry inside the
// range adds the key of the row it points at (and, when the entries hold
// every column the scan reads, the row built from the entry, which is then
// never fetched); the entry that fills the batch (`limit`) is kept in
// `resume` and ends the walk.
struct IndexBatch {
  bool pk_in_value = false;
  std::size_t index_columns = 0;
  std::size_t pk_columns = 0;
  std::optional<std::uint64_t> limit;
  std::vector<ByteBuffer> keys;
  std::optional<ByteBuffer> resume;
  std::optional<IndexEntryRow> entry_rows;
  std::vector<Row> rows;  // with entry_rows: the row of each entry, in place of its key
  bool keep_keys = false;  // with entry_rows: the keys too, beside the rows
  // With pass_over: stop passing entries over at the first whose first key
  // part is a REAL with equal values under other keys (its group is put in
  // primary-key order before the OFFSET is counted); `stopped_passing` then.
  bool pass_stops_at_twins = false;
  bool stopped_passing = false;
  // With entry_rows: the leading entries inside the range to count without
  // building their rows (rows an OFFSET drops with no filter to test), and
  // how many this batch counted.
  std::uint64_t pass_over = 0;
  std::uint64_t passed = 0;

  std::size_t size() const noexcept { return entry_rows ? passed + rows.size() : keys.size(); }
  // The batch size for `wanted` more rows: fetched rows come in batches of
  // at least kIndexBatchMin keys (a filter may refuse rows, and each further
  // batch is another descent), rows built from the entries exactly. A first
  // batch whose every entry gives a row (`exact`: no filter to refuse one)
  // takes only the keys wanted, so the leaves of rows the limit never reads
  // are not loaded with the others.
  std::uint64_t size_for(std::uint64_t wanted, bool exact = false) const noexcept {
    if (entry_rows) return std::max<std::uint64_t>(wanted, 1);
    return std::clamp(wanted, exact ? std::uint64_t{1} : kIndexBatchMin, kIndexBatchMax);
  }

  void start(std::optional<std::uint64_t> batch_limit) {
    limit = batch_limit;
    keys.clear();
    rows.clear();
    passed = 0;
    stopped_passing = false;
    resume.reset();
  }
  // Takes one entry of the walk under its range verdict.
  Step take(ByteView key, ByteView value, KeyRangeVerdict verdict) {
    switch (verdict) {
      case KeyRangeVerdict::Stop: return ScanStep::Stop;
      case KeyRangeVerdict::Skip: return ScanStep::Continue;
      case KeyRangeVerdict::Inside: break;
    }
    bool pass = entry_rows && passed < pass_over;
    if (pass && pass_stops_at_twins && real_part_has_twins(key)) {
      pass_over = passed;
      stopped_passing = true;
      pass = false;
    }
    if (pass) {
      ++passed;
    } else {
      if (entry_rows) rows.push_back(VIDU_TRY(entry_rows->build(key, value, pk_in_value)));
      if (!entry_rows || keep_keys)
        keys.push_back(VIDU_TRY(index_entry_primary_key(key, value, pk_in_value, index_columns, pk_columns)));
    }
    if (limit && size() >= *limit) {
      resume = ByteBuffer(key.begin(), key.end());
      return ScanStep::Stop;
    }
    return ScanStep::Continue;
  }
};

// The columns the scan's rows are read for: the caller's plans', else every
// column.
std::vector<std::uint16_t> columns_read(const ScanContext& ctx);

// The batch of an index walk over `p`, building rows from the entries when
// they hold every column the scan reads.
IndexBatch index_batch_for(const ScanContext& ctx, const plan::IndexScan& p);

// Runs `body(ctx)` over the context of a scan of `table`: the side's token, the run's parameters,
// and, when asked for, the full decoder and the main plan's cell layout.
template <class Body>
Result<ScanOutput, sql::SqlError> with_scan_context(ViewSide& side, const sql::TableSchema& table,
                                                    const sql::Expr* filter,
                                                    std::span<const sql::Value> params,
                                                    std::optional<std::uint64_t> limit,
                                                    const ScanFilterPlan* plans, std::uint64_t skip,
                                                    Body&& body) {
  // Plans without a main decoder bring only the table's scope: whole rows.
  ScanContext ctx{table, filter, limit, side.cancel(), plans && plans->main ? plans : nullptr, params};
  ctx.skip = skip;
  if (plans) ctx.scope = plans->scope;
  return body(ctx);
}

}  // namespace viduvurar::exec::scan_detail
