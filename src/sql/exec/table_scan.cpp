#include "sql/exec/table_scan.hpp"

#include <algorithm>

#include "sql/catalog/table_definition.hpp"
#include "sql/encoding/cell_layout.hpp"
#include "sql/encoding/key.hpp"
#include "sql/encoding/row_record.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/exec/index_entry_row.hpp"
#include "sql/exec/inverted/inverted_scan.hpp"
#include "sql/exec/jsonb_path_scan.hpp"
#include "sql/exec/scan_cell_test.hpp"
#include "sql/exec/scan_filter.hpp"
#include "sql/exec/scan_keys.hpp"
#include "sql/exec/scan_predicate.hpp"
#include "sql/plan/cell_layout_plan.hpp"
#include "sql/plan/index_paths.hpp"
#include "sql/plan/planner.hpp"
#include "sql/plan/pushdown.hpp"
#include "sql/sort/row_compare.hpp"
#include "sql/types/compare.hpp"
#include "storage/txn/write_scan.hpp"

namespace viduvurar::exec {

namespace {

using plan::build_decode_plan;
using plan::build_full_decoder;
using plan::decode_into;
using plan::decode_plan_remove_columns;
using plan::decode_row_with_plan;
using plan::referenced_columns;
using plan::RowDecoder;
using storage::ScanStep;
using Step = Result<ScanStep, sql::SqlError>;

// The read snapshot's walks.
struct ReadSide {
  storage::ReadTxn& txn;
  static constexpr bool kReserves = true;
  const CancelToken* cancel() const { return txn.cancel().get(); }
  template <class V>
  Result<void, sql::SqlError> full_walk(std::string_view name, V&& v) {
    return txn.walk_entries<sql::SqlError>(name, std::forward<V>(v));
  }
  template <class V>
  Result<void, sql::SqlError> table_walk(std::string_view name, ByteView start, V&& v) {
    return txn.for_each_from<sql::SqlError, storage::ScanPoll::PerEntry>(name, start, std::forward<V>(v));
  }
  template <class V>
  Result<void, sql::SqlError> index_walk(std::string_view name, ByteView start, V&& v) {
    return txn.for_each_from<sql::SqlError, storage::ScanPoll::PerLeaf>(name, start, std::forward<V>(v));
  }
  template <class V>
  Result<void, sql::SqlError> table_walk_back(std::string_view name, const storage::BackwardStart& start,
                                              V&& v) {
    return txn.for_each_back<sql::SqlError, storage::ScanPoll::PerEntry>(name, start, std::forward<V>(v));
  }
  template <class V>
  Result<void, sql::SqlError> index_walk_back(std::string_view name, const storage::BackwardStart& start,
                                              V&& v) {
    return txn.for_each_back<sql::SqlError, storage::ScanPoll::PerLeaf>(name, start, std::forward<V>(v));
  }
  Result<std::optional<std::vector<std::uint8_t>>, sql::SqlError> get(std::string_view name, ByteView key) {
    if (is_cancelled(txn.cancel())) return Err{sql::SqlError::interrupted()};
    return VIDU_TRY(txn.get(name, key));
  }
  // The value into a buffer reused across calls; false when absent.
  Result<bool, sql::SqlError> get_into(std::string_view name, ByteView key, std::vector<std::uint8_t>& out) {
    if (is_cancelled(txn.cancel())) return Err{sql::SqlError::interrupted()};
    return VIDU_TRY(txn.get_into(name, key, out));
  }
  std::uint64_t entry_count(std::string_view name) {
    if (is_cancelled(txn.cancel())) return 0;
    auto e = txn.open_table(name);
    return e.ok() ? e->entry_count : 0;
  }
};

// The write transaction's walks: every one a cursor walk that tests the
// token before every entry.
struct WriteSide {
  storage::WriteTxn& txn;
  static constexpr bool kReserves = false;
  const CancelToken* cancel() const { return txn.cancel().get(); }
  template <class V>
  Result<void, sql::SqlError> full_walk(std::string_view name, V&& v) {
    return txn.for_each_from<sql::SqlError>(name, ByteView(), std::forward<V>(v));
  }
  template <class V>
  Result<void, sql::SqlError> table_walk(std::string_view name, ByteView start, V&& v) {
    return txn.for_each_from<sql::SqlError>(name, start, std::forward<V>(v));
  }
  template <class V>
  Result<void, sql::SqlError> index_walk(std::string_view name, ByteView start, V&& v) {
    return txn.for_each_from<sql::SqlError>(name, start, std::forward<V>(v));
  }
  template <class V>
  Result<void, sql::SqlError> table_walk_back(std::string_view name, const storage::BackwardStart& start,
                                              V&& v) {
    return txn.for_each_back<sql::SqlError>(name, start, std::forward<V>(v));
  }
  template <class V>
  Result<void, sql::SqlError> index_walk_back(std::string_view name, const storage::BackwardStart& start,
                                              V&& v) {
    return txn.for_each_back<sql::SqlError>(name, start, std::forward<V>(v));
  }
  Result<std::optional<std::vector<std::uint8_t>>, sql::SqlError> get(std::string_view name, ByteView key) {
    return VIDU_TRY(txn.get(name, key));
  }
  Result<bool, sql::SqlError> get_into(std::string_view name, ByteView key, std::vector<std::uint8_t>& out) {
    auto value = VIDU_TRY(txn.get(name, key));
    if (!value) return false;
    out = std::move(*value);
    return true;
  }
  std::uint64_t entry_count(std::string_view name) {
    auto n = txn.table_entry_count(name);
    return n.ok() ? *n : 0;
  }
};

struct ScanContext {
  const sql::TableSchema& table;
  const sql::Expr* filter;
  std::optional<std::uint64_t> limit;
  const CancelToken* cancel;
  const ScanFilterPlan* plans;

  std::uint64_t skip = 0;  // leading rows that pass the filter and are counted, not decoded or returned

  // The decoder of every column and the main decoder's cell layout, each
  // built when first asked for: a walk that builds its rows from index
  // entries with no filter to test needs neither.
  mutable std::optional<RowDecoder> full_decoder{};
  mutable std::optional<std::optional<sql::CellLayout>> main_cells{};
  const RowDecoder& full() const {
    if (!full_decoder) full_decoder = build_full_decoder(table);
    return *full_decoder;
  }
  // The main decoder's columns, read straight from the cells; none when
  // they cannot be.
  const sql::CellLayout* main_layout() const {
    if (!main_cells) main_cells.emplace(plan::decoder_cell_layout(table, plans ? *plans->main : full(), true));
    return *main_cells ? &**main_cells : nullptr;
  }
  // Values per row: the table's width (every decoder's).
  std::size_t width() const { return table.columns.size(); }

  bool full_enough(std::size_t collected) const { return limit && collected >= *limit; }

  Result<bool, sql::SqlError> passes(const Row& row, const RowDecoder& decoder) const {
    eval::RowContext rc;
    rc.scope = decoder.scope.get();
    rc.row = row;
    rc.cancel = cancel;
    const sql::Value v = VIDU_TRY(eval::eval_expr(*filter, eval::EvalContext{rc, nullptr}));
    return filter_passes(v);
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
    const RowDecoder& decoder = plans ? *plans->filter : full();
    const Row row = VIDU_TRY(decode_row_with_plan(decoder, key, record, cancel));
    return passes(row, decoder);
  }

  // The row, or none when the filter drops it. With the caller's plans the
  // filter's columns are decoded and tested first, the rest only for rows
  // that pass.
  Result<std::optional<Row>, sql::SqlError> produce(ByteView key, ByteView record) const {
    if (plans && filter) {
      VIDU_ASSERT(plans->filter != nullptr && plans->rest != nullptr, "scan filter has a decode plan");
      Row row = VIDU_TRY(decode_row_with_plan(*plans->filter, key, record, cancel));
      if (!VIDU_TRY(passes(row, *plans->filter))) return std::optional<Row>();
      VIDU_TRY(decode_into(*plans->rest, key, record, row, cancel));
      return std::optional<Row>(std::move(row));
    }
    Row row = VIDU_TRY(decode_row(key, record));
    if (filter && !VIDU_TRY(passes(row, full()))) return std::optional<Row>();
    return std::optional<Row>(std::move(row));
  }
};

bool tripped(const CancelToken* t) { return t && t->is_cancelled(); }

// The rows a forward walk has passed: the ones it returns after the first
// `skip` rows that pass the filter, which it counts without decoding.
struct Collected {
  const ScanContext& ctx;
  ScanOutput& out;
  std::uint64_t skipped = 0;

  bool skipping() const noexcept { return skipped < ctx.skip; }
  std::uint64_t count() const noexcept { return out.rows.size() + skipped; }
  bool full() const noexcept { return ctx.full_enough(count()); }
  // The entry, through the filter: counted while skipping, else decoded and kept.
  Result<void, sql::SqlError> take(ByteView key, ByteView record) {
    if (skipping()) {
      if (VIDU_TRY(ctx.kept(key, record))) ++skipped;
    } else if (auto row = VIDU_TRY(ctx.produce(key, record))) {
      out.rows.push_back(std::move(*row));
    }
    return {};
  }
  // A row built without its record, through the filter.
  Result<void, sql::SqlError> take_row(Row row) {
    if (ctx.filter && !VIDU_TRY(ctx.passes(row, ctx.full()))) return {};
    if (skipping()) ++skipped;
    else out.rows.push_back(std::move(row));
    return {};
  }
  // An entry known to pass the filter.
  Result<void, sql::SqlError> take_passing(ByteView key, ByteView record) {
    if (skipping()) ++skipped;
    else out.rows.push_back(VIDU_TRY(ctx.decode_row(key, record)));
    return {};
  }
};

using Verdict = Result<KeyRangeVerdict, sql::SqlError>;

bool starts_with(ByteView key, const ByteBuffer& prefix) {
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

Verdict prefix_verdict(const ByteBuffer& prefix, ByteView key) {
  return starts_with(key, prefix) ? KeyRangeVerdict::Inside : KeyRangeVerdict::Stop;
}

// Full scan: a pushed-down predicate on the stored bytes, else the JSONB
// containment test on the stored document, else the compiled filter over
// the filter's own columns decoded first (into one reused row), the rest
// only for rows that pass.
template <class Side>
Result<ScanOutput, sql::SqlError> full_scan(Side& side, const ScanContext& ctx) {
  ScanPredicate pred = ctx.filter ? build_scan_predicate(*ctx.filter, ctx.table) : ScanPredicate{};
  // Inside the write transaction, without plans, only a comparison is
  // pushed down; BETWEEN is evaluated.
  if (!Side::kReserves && !ctx.plans && std::holds_alternative<ColumnBetween>(pred)) pred = std::monostate{};
  const bool no_pushdown = std::holds_alternative<std::monostate>(pred);
  std::optional<JsonbCellPushdown> jsonb;
  if (ctx.filter && no_pushdown) jsonb = jsonb_cell_pushdown(*ctx.filter, ctx.table, ctx.cancel);
  // The decoders of the compiled filter: the filter's columns, then the rest.
  const RowDecoder* first = nullptr;
  const RowDecoder* second = nullptr;
  std::optional<RowDecoder> filter_plan, rest_plan;
  std::optional<ScanFilterProgram> program;
  std::optional<sql::CellLayout> filter_layout;
  if (ctx.filter && no_pushdown && !jsonb) {
    if (ctx.plans) {
      VIDU_ASSERT(ctx.plans->filter != nullptr && ctx.plans->rest != nullptr, "scan filter has a decode plan");
      first = ctx.plans->filter;
      second = ctx.plans->rest;
    } else {
      std::vector<std::uint16_t> cols = referenced_columns(*ctx.filter, ctx.table);
      if (cols.size() < ctx.table.columns.size()) {
        if (tripped(ctx.cancel)) return Err{sql::SqlError::interrupted()};
        filter_plan = build_decode_plan(ctx.table, std::move(cols), ctx.full().scope);
        rest_plan = decode_plan_remove_columns(ctx.full(), filter_plan->needed);
        plan::drop_unneeded_key_slots(*filter_plan, ctx.table);
        first = &*filter_plan;
        second = &*rest_plan;
      } else {
        first = &ctx.full();
      }
    }
    program = ScanFilterProgram::compile(*ctx.filter, *first->scope);
    filter_layout = plan::decoder_cell_layout(ctx.table, *first);
  }
  // The byte-level shortcut of the pushed-down comparison, or of a filter
  // program whose conjuncts are all such comparisons: it rejects rows
  // before anything is decoded.
  std::optional<CellTests> cell_tests;
  if (const auto* c = std::get_if<ColumnCompare>(&pred)) cell_tests = CellTests::of(*c);
  else if (program) cell_tests = CellTests::of_filter(*ctx.filter, ctx.table);
  ScanOutput out;
  out.filter_applied = ctx.filter != nullptr;
  if constexpr (Side::kReserves) {
    std::uint64_t room = side.entry_count(ctx.table.name);
    if (ctx.filter) room /= 4;
    if (ctx.limit) room = std::min(room, ctx.filter ? *ctx.limit / 4 : *ctx.limit);
    out.rows.reserve(static_cast<std::size_t>(room));
  }
  Row scratch;
  const bool borrow = program && program->reads_row_in_place();
  Collected collected{ctx, out};
  auto visit = [&](ByteView key, ByteView record) -> Step {
    if (program) {
      if (cell_tests && cell_tests->decide(record) == CellVerdict::Fails) return ScanStep::Continue;
      if (filter_layout) {
        // The filter's cells straight into their slots; the other slots of
        // the reused row stay NULL until the row passes.
        // JSONB and TSVECTOR cells are viewed in the record while a program
        // that reads the row in place tests it, and made owned only when the
        // row passes.
        if (scratch.size() != first->plan.width) scratch.assign(first->plan.width, sql::Value());
        if (borrow) VIDU_TRY(sql::read_layout_cells_borrowed(*filter_layout, key, record, scratch));
        else VIDU_TRY(sql::read_layout_cells(*filter_layout, key, record, scratch));
      } else {
        scratch.assign(first->plan.width, sql::Value());
        VIDU_TRY(decode_into(*first, key, record, scratch, ctx.cancel));
      }
      if (VIDU_TRY(program->passes(scratch, ctx.cancel))) {
        if (collected.skipping()) {
          ++collected.skipped;
          return collected.full() ? ScanStep::Stop : ScanStep::Continue;
        }
        if (second) VIDU_TRY(decode_into(*second, key, record, scratch, ctx.cancel));
        for (sql::Value& v : scratch) v.to_owned();
        out.rows.push_back(std::move(scratch));
        scratch = Row();
      }
    } else if (const auto* c = std::get_if<ColumnCompare>(&pred)) {
      const CellVerdict v = cell_tests ? cell_tests->decide(record) : CellVerdict::Undecided;
      if (v == CellVerdict::Fails) return ScanStep::Continue;
      if (v == CellVerdict::Holds || VIDU_TRY(compare_scan_keys(*c, key, record)))
        VIDU_TRY(collected.take_passing(key, record));
    } else if (const auto* b = std::get_if<ColumnBetween>(&pred)) {
      if (VIDU_TRY(compare_scan_range(*b, key, record))) VIDU_TRY(collected.take_passing(key, record));
    } else if (jsonb) {
      switch (VIDU_TRY(test_jsonb_cell(*jsonb, record, ctx.cancel))) {
        case JsonbVerdict::No: break;
        case JsonbVerdict::Yes: VIDU_TRY(collected.take_passing(key, record)); break;
        case JsonbVerdict::Undecided: VIDU_TRY(collected.take(key, record)); break;
      }
    } else {
      VIDU_TRY(collected.take_passing(key, record));
    }
    return collected.full() ? ScanStep::Stop : ScanStep::Continue;
  };
  if (ctx.full_enough(0)) return out;
  VIDU_TRY(side.full_walk(ctx.table.name, visit));
  return out;
}

template <class Side>
Result<ScanOutput, sql::SqlError> point_lookup(Side& side, const ScanContext& ctx, const plan::PrimaryKeyLookup& p) {
  ByteBuffer key;
  for (const sql::Value& v : p.key_values) sql::encode_key_value(v, key);
  ScanOutput out;
  auto value = VIDU_TRY(side.get(ctx.table.name, key));
  if (!value) {
    out.filter_applied = true;
    return out;
  }
  Collected collected{ctx, out};
  VIDU_TRY(collected.take(key, *value));
  out.filter_applied = ctx.filter != nullptr;
  return out;
}

// A walk of the table over `spans` in key order. `in_range` answers, per
// key of the range span, whether the entry is inside, passed over or past
// the range; produced rows are collected under the limit.
template <class Side, class InRange>
Result<ScanOutput, sql::SqlError> key_order_walk(Side& side, const ScanContext& ctx, const plan::KeySpans& spans,
                                                 InRange&& in_range) {
  ScanOutput out;
  out.filter_applied = true;
  if (ctx.full_enough(0)) return out;
  if (tripped(ctx.cancel)) return Err{sql::SqlError::interrupted()};
  Collected collected{ctx, out};
  VIDU_TRY(walk_key_spans<sql::SqlError>(
      spans, [&](ByteView start, auto&& step) { return side.table_walk(ctx.table.name, start, step); }, in_range,
      [&](ByteView key, ByteView record) -> Step {
        VIDU_TRY(collected.take(key, record));
        return collected.full() ? ScanStep::Stop : ScanStep::Continue;
      }));
  return out;
}

template <class Side>
Result<ScanOutput, sql::SqlError> prefix_scan(Side& side, const ScanContext& ctx, const ByteBuffer& prefix) {
  return key_order_walk(side, ctx, plan::single_key_span(prefix),
                        [&](ByteView key) { return prefix_verdict(prefix, key); });
}

template <class Side>
Result<ScanOutput, sql::SqlError> range_scan(Side& side, const ScanContext& ctx, const plan::PrimaryKeyRange& p) {
  // In value order, so that the first rows under a scan limit are the first
  // of ORDER BY the key.
  return key_order_walk(side, ctx, plan::value_order_key_spans({}, p.bounds),
                        [&](ByteView key) { return primary_key_range_verdict(key, p.key_columns, p.bounds); });
}

// Whether a key's first part is a REAL whose value other keys also hold: a
// zero (-0.0 and 0.0) or a NaN (of either sign, any payload).
bool real_part_has_twins(ByteView key) noexcept {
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
  // at least kIndexBatchMin keys, rows built from the entries exactly.
  std::uint64_t size_for(std::uint64_t wanted) const noexcept {
    return entry_rows ? std::max<std::uint64_t>(wanted, 1) : std::clamp(wanted, kIndexBatchMin, kIndexBatchMax);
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
std::vector<std::uint16_t> columns_read(const ScanContext& ctx) {
  std::vector<std::uint16_t> read;
  if (!ctx.plans) {
    read.resize(ctx.table.columns.size());
    for (std::size_t i = 0; i < read.size(); ++i) read[i] = static_cast<std::uint16_t>(i);
    return read;
  }
  read = ctx.plans->main->needed;
  if (ctx.plans->filter) read.insert(read.end(), ctx.plans->filter->needed.begin(), ctx.plans->filter->needed.end());
  return read;
}

IndexBatch index_batch_for(const ScanContext& ctx, const plan::IndexScan& p) {
  const sql::IndexSchema* index = catalog::find_index(ctx.table, p.index_name);
  IndexBatch batch;
  batch.pk_in_value = p.unique;
  batch.index_columns = index ? index->key_parts.size() : p.key_columns.size();
  batch.pk_columns = ctx.table.primary_key.size();
  if (index) batch.entry_rows = IndexEntryRow::of(ctx.table, *index, columns_read(ctx));
  return batch;
}

template <class Side>
Result<ScanOutput, sql::SqlError> index_scan(Side& side, const ScanContext& ctx, const plan::IndexScan& p) {
  ScanOutput out;
  out.filter_applied = ctx.filter != nullptr;
  const bool batched = ctx.limit.has_value();
  IndexBatch batch = index_batch_for(ctx, p);
  Collected collected{ctx, out};
  // In value order, so that the first rows under a scan limit are the first
  // of ORDER BY the column the index walks.
  const plan::KeySpans spans = plan::index_walk_spans(p);
  const bool whole_index = p.prefix.empty() && p.bounds.empty();
  // Each span in turn, in batches under a limit: a batch resumes after the
  // last key of the one before it.
  for (const plan::KeySpan& span : spans.spans) {
    std::optional<ByteBuffer> resume;
    for (;;) {
      std::optional<std::uint64_t> batch_limit;
      if (batched) {
        if (collected.full()) return out;
        batch_limit = batch.size_for(*ctx.limit - collected.count());
      }
      const ByteBuffer& seek = resume ? *resume : span.seek;
      batch.start(batch_limit);
      // Without a filter the rows an OFFSET drops are counted from their
      // entries alone.
      batch.pass_over = ctx.filter ? 0 : ctx.skip - std::min(ctx.skip, collected.skipped);
      if (tripped(ctx.cancel)) return Err{sql::SqlError::interrupted()};
      VIDU_TRY(side.index_walk(p.tree_name, seek, [&](ByteView key, ByteView value) -> Step {
        if (resume && key.size() == resume->size() && std::equal(key.begin(), key.end(), resume->begin()))
          return ScanStep::Continue;
        // A walk of the whole index has every entry inside.
        const KeyRangeVerdict verdict = VIDU_TRY(span_verdict(spans, span, key, [&](ByteView k) -> Verdict {
          if (whole_index) return KeyRangeVerdict::Inside;
          return index_range_verdict(p, batch.index_columns, k);
        }));
        return batch.take(key, value, verdict);
      }));
      collected.skipped += batch.passed;
      if (batch.passed > 0 && collected.full()) return out;
      const std::size_t taken = batch.entry_rows ? batch.rows.size() : batch.keys.size();
      for (std::size_t i = 0; i < taken; ++i) {
        // Without a filter a row passed over is not read: its index entry
        // stands for it.
        if (batch.entry_rows) {
          VIDU_TRY(collected.take_row(std::move(batch.rows[i])));
        } else if (collected.skipping() && !ctx.filter) {
          ++collected.skipped;
        } else {
          const ByteBuffer& pk = batch.keys[i];
          auto value = VIDU_TRY(side.get(ctx.table.name, pk));
          if (!value) continue;
          VIDU_TRY(collected.take(pk, *value));
        }
        if (collected.full()) return out;
      }
      if (!batched || !batch.resume) break;
      resume = std::move(batch.resume);
    }
  }
  return out;
}

// The rows holding every lookup key of an inverted path, in primary-key
// order, each tested against the path's filter when it asks for a recheck.
// A read snapshot only: write transactions never plan an inverted path, and
// one that reaches them is read as a full scan.
template <class Side>
Result<ScanOutput, sql::SqlError> inverted_scan(Side& side, const ScanContext& ctx, const plan::InvertedScan& p) {
  if constexpr (!Side::kReserves) {
    return full_scan(side, ctx);
  } else {
    const PostingKeys keys = VIDU_TRY(inverted_scan_candidates(side.txn, p));
    const ScanContext fetch{ctx.table, p.needs_recheck ? &p.filter : nullptr, std::nullopt, ctx.cancel,
                            ctx.plans, ctx.skip, ctx.full_decoder, ctx.main_cells};
    ScanOutput out;
    out.filter_applied = true;
    Collected collected{fetch, out};
    for (const ByteBuffer& pk : keys) {
      auto value = VIDU_TRY(side.get(ctx.table.name, pk));
      if (!value) continue;
      VIDU_TRY(collected.take(pk, *value));
    }
    return out;
  }
}

// Runs `body(ctx)` over the context of a scan of `table`: the side's token,
// and, when asked for, the full decoder and the main plan's cell layout.
template <class Side, class Body>
Result<ScanOutput, sql::SqlError> with_scan_context(Side& side, const sql::TableSchema& table,
                                                    const sql::Expr* filter, std::optional<std::uint64_t> limit,
                                                    const ScanFilterPlan* plans, std::uint64_t skip, Body&& body) {
  ScanContext ctx{table, filter, limit, side.cancel(), plans};
  ctx.skip = skip;
  return body(ctx);
}

template <class Side>
Result<ScanOutput, sql::SqlError> run_scan(Side& side, const sql::TableSchema& table, const sql::Expr* filter,
                                           std::optional<std::uint64_t> limit, const plan::AccessPath& path,
                                           const ScanFilterPlan* plans, std::uint64_t skip) {
  // The bounds of an exact path express every conjunct: the rows inside are
  // the answer without evaluating the filter again per row.
  const bool expressed = filter && plan::path_expresses_where(path);
  ScanOutput out = VIDU_TRY(with_scan_context(side, table, expressed ? nullptr : filter, limit, plans, skip,
                                              [&](const ScanContext& ctx) {
    return std::visit(
        [&](const auto& p) -> Result<ScanOutput, sql::SqlError> {
          using T = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<T, plan::FullScan>) return full_scan(side, ctx);
          else if constexpr (std::is_same_v<T, plan::PrimaryKeyLookup>) return point_lookup(side, ctx, p);
          else if constexpr (std::is_same_v<T, plan::PrimaryKeyPrefix>) return prefix_scan(side, ctx, p.prefix);
          else if constexpr (std::is_same_v<T, plan::PrimaryKeyRange>) return range_scan(side, ctx, p);
          else if constexpr (std::is_same_v<T, plan::IndexScan>) return index_scan(side, ctx, p);
          else return inverted_scan(side, ctx, p);
        },
        path);
  }));
  if (expressed) out.filter_applied = true;
  return out;
}

// The rows a grouped walk collects (see BackwardScan): every row until
// `needed` are held, then those equal in `column` to the last of them.
class BackwardRows {
 public:
  explicit BackwardRows(const BackwardScan& scan) : scan_(scan) {}

  // Takes the walk's next row (`key`: its primary key, kept when the groups
  // are put in primary-key order); false once the walk can stop (a row past
  // the last group is dropped).
  bool take(Row row, ByteView key) {
    if (held() >= scan_.needed && !rows_.empty() && !same_value(row[scan_.column], rows_.back()[scan_.column]))
      return false;
    rows_.push_back(std::move(row));
    if (scan_.ties_by_primary_key) keys_.emplace_back(key.begin(), key.end());
    return !(scan_.distinct_values && held() >= scan_.needed);
  }
  bool wants_rows() const noexcept { return scan_.needed > 0; }
  bool wants_keys() const noexcept { return scan_.ties_by_primary_key; }
  // Whether the next row that passes the filter is one of the first `skip`,
  // which are counted and dropped.
  bool skipping() const noexcept { return !late_skip_ && skipped_ < scan_.skip; }
  std::uint64_t left_to_skip() const noexcept { return skipping() ? scan_.skip - skipped_ : 0; }
  // Counts one such row; false once the walk can stop.
  bool pass_over() noexcept {
    ++skipped_;
    return held() < scan_.needed;
  }
  // Counts `n` such rows passed over by the walk itself.
  void passed_over(std::uint64_t n) noexcept { skipped_ += n; }
  // From here on the rows still to skip are taken and dropped by finish(),
  // after the groups are ordered (a group whose order the walk does not
  // give may straddle the cut).
  void skip_after_ordering() noexcept {
    if (skipping()) late_skip_ = scan_.skip - skipped_;
  }

  // The rows, each group of equal values in primary-key order, else turned
  // from the backward walk's order into key order; those skip_after_ordering
  // left to skip dropped from the front.
  std::vector<Row> finish() && {
    if (!scan_.distinct_values && (!scan_.forward || scan_.ties_by_primary_key)) order_groups();
    if (late_skip_ > 0) {
      const auto cut = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(late_skip_, rows_.size()));
      rows_.erase(rows_.begin(), rows_.begin() + cut);
    }
    return std::move(rows_);
  }

 private:
  const BackwardScan& scan_;
  std::vector<Row> rows_;
  std::vector<ByteBuffer> keys_;  // with ties_by_primary_key: the primary key of each row
  std::uint64_t skipped_ = 0;
  std::uint64_t late_skip_ = 0;  // rows finish() drops (skip_after_ordering)

  std::uint64_t held() const noexcept { return rows_.size() + skipped_; }

  // Each group of equal values in primary-key order, else turned from the
  // backward walk's order into key order.
  void order_groups() {
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < rows_.size();) {
      std::size_t j = i + 1;
      while (j < rows_.size() && same_value(rows_[j][scan_.column], rows_[i][scan_.column])) ++j;
      if (scan_.ties_by_primary_key) {
        if (j - i > 1) order_group_by_key(i, j, order);
      } else {
        const auto begin = rows_.begin();
        std::reverse(begin + static_cast<std::ptrdiff_t>(i), begin + static_cast<std::ptrdiff_t>(j));
      }
      i = j;
    }
  }

  // Rows [i, j) put in the order of their primary keys (distinct in a table).
  void order_group_by_key(std::size_t i, std::size_t j, std::vector<std::size_t>& order) {
    order.resize(j - i);
    for (std::size_t n = 0; n < order.size(); ++n) order[n] = i + n;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return storage::compare_keys(keys_[a], keys_[b]) < 0; });
    std::vector<Row> group;
    group.reserve(order.size());
    for (std::size_t n : order) group.push_back(std::move(rows_[n]));
    for (std::size_t n = 0; n < group.size(); ++n) rows_[i + n] = std::move(group[n]);
  }

  // Equal as the sort compares them (two NULLs tie).
  static bool same_value(const sql::Value& a, const sql::Value& b) noexcept {
    if (a.is_null() || b.is_null()) return a.is_null() && b.is_null();
    return sort::compare_key_values(a, b, sql::Collation::Binary) == 0;
  }
};

// The verdict of a forward range walk turned for a backward one: a key above
// the range is passed over, one below it ends the walk.
KeyRangeVerdict backward_verdict(KeyRangeVerdict v) noexcept {
  switch (v) {
    case KeyRangeVerdict::Stop: return KeyRangeVerdict::Skip;
    case KeyRangeVerdict::Skip: return KeyRangeVerdict::Stop;
    case KeyRangeVerdict::Inside: break;
  }
  return KeyRangeVerdict::Inside;
}

// The table's keys backwards, the whole table or a primary-key range, over
// the range's spans in descending value order.
template <class Side>
Result<void, sql::SqlError> table_scan_back(Side& side, const ScanContext& ctx, const BackwardScan& scan,
                                            BackwardRows& acc) {
  const plan::AccessPath& path = scan.path;
  const auto* range = std::get_if<plan::PrimaryKeyRange>(&path);
  const plan::KeySpans spans =
      plan::descending_key_spans({}, range ? range->bounds : std::vector<plan::KeyBound>{}, plan::NullKeys::InKeyOrder);
  return walk_key_spans_back<sql::SqlError>(
      spans,
      [&](const storage::BackwardStart& start, auto&& step) {
        return side.table_walk_back(ctx.table.name, start, step);
      },
      [&](ByteView key) -> Verdict {
        if (!range) return KeyRangeVerdict::Inside;
        return backward_verdict(VIDU_TRY(primary_key_range_verdict(key, range->key_columns, range->bounds)));
      },
      [&](ByteView key, ByteView record) -> Step {
        // A zero or a NaN of a REAL key may share its group with a key the
        // walk meets later: the rest of the skip waits for the ordering.
        if (scan.twins_only && acc.skipping() && real_part_has_twins(key)) acc.skip_after_ordering();
        if (acc.skipping()) {
          if (VIDU_TRY(ctx.kept(key, record)) && !acc.pass_over()) return ScanStep::Stop;
        } else if (auto row = VIDU_TRY(ctx.produce(key, record))) {
          if (!acc.take(std::move(*row), key)) return ScanStep::Stop;
        }
        return ScanStep::Continue;
      });
}

// The verdict on an entry key in the range span of a backward index walk:
// Stop outside the equality prefix, and at a NULL key part under bounds
// (NULLs fail every comparison and lie below every value); else the range's
// verdict turned around.
Result<KeyRangeVerdict, sql::SqlError> index_back_verdict(const plan::IndexScan& p, std::size_t index_columns,
                                                          ByteView key) {
  if (key.size() < p.prefix.size() || !std::equal(p.prefix.begin(), p.prefix.end(), key.begin()))
    return KeyRangeVerdict::Stop;
  if (!p.bounds.empty() && key.size() > p.prefix.size() &&
      key[p.prefix.size()] == static_cast<std::uint8_t>(sql::KeyTag::Null))
    return KeyRangeVerdict::Stop;
  return backward_verdict(VIDU_TRY(check_key_range(key, p.equality_columns, p.bounds, index_columns)));
}

// An index path's entries over its spans, backwards in descending value
// order or (`scan.forward`) forwards in ascending value order, in batches
// (as index_scan's), each batch's rows built from the entries or fetched by
// their keys; a batch resumes past the last entry of the one before it.
template <class Side>
Result<void, sql::SqlError> index_scan_grouped(Side& side, const ScanContext& ctx, const plan::IndexScan& p,
                                               const BackwardScan& scan, BackwardRows& acc) {
  IndexBatch batch = index_batch_for(ctx, p);
  batch.keep_keys = acc.wants_keys();
  const plan::KeySpans spans = scan.forward ? plan::index_walk_spans(p) : plan::index_walk_back_spans(p);
  const bool whole_index = p.prefix.empty() && p.bounds.empty();
  // A forward walk of a whole index (no prefix; a REAL one has the bounds of
  // every number) passes the OFFSET's entries over without building their
  // rows while their groups are in primary-key order as the walk meets them
  // (one key per value); from the first REAL zero or NaN on, the rest of the
  // OFFSET is dropped after the groups are ordered.
  const bool pass_entries = scan.forward && p.prefix.empty() && batch.entry_rows && !ctx.filter;
  if (scan.forward && !pass_entries) acc.skip_after_ordering();
  batch.pass_stops_at_twins = acc.wants_keys();
  std::uint64_t taken = 0;
  for (const plan::KeySpan& span : spans.spans) {
    std::optional<ByteBuffer> resume;
    for (;;) {
      // One more than the rows still needed, for the entry that shows the
      // last group is complete.
      const std::uint64_t wanted = scan.needed > taken ? scan.needed - taken + 1 : 1;
      batch.start(batch.size_for(wanted));
      batch.pass_over = pass_entries ? acc.left_to_skip() : 0;
      if (tripped(ctx.cancel)) return Err{sql::SqlError::interrupted()};
      const auto step = [&](ByteView key, ByteView value) -> Step {
        if (scan.forward && resume && key.size() == resume->size() &&
            std::equal(key.begin(), key.end(), resume->begin()))
          return ScanStep::Continue;
        const KeyRangeVerdict verdict = VIDU_TRY(span_verdict(spans, span, key, [&](ByteView k) -> Verdict {
          if (whole_index) return KeyRangeVerdict::Inside;
          if (scan.forward) return index_range_verdict(p, batch.index_columns, k);
          return index_back_verdict(p, batch.index_columns, k);
        }));
        return batch.take(key, value, verdict);
      };
      if (scan.forward) {
        VIDU_TRY(side.index_walk(p.tree_name, resume ? *resume : span.seek, step));
      } else {
        const storage::BackwardStart from = resume        ? storage::BackwardStart::below(*resume)
                                            : span.below ? storage::BackwardStart::below(*span.below)
                                                         : storage::BackwardStart::at_end();
        VIDU_TRY(side.index_walk_back(p.tree_name, from, step));
      }
      acc.passed_over(batch.passed);
      taken += batch.passed;
      if (batch.stopped_passing) acc.skip_after_ordering();
      const std::size_t held = batch.entry_rows ? batch.rows.size() : batch.keys.size();
      for (std::size_t i = 0; i < held; ++i) {
        const ByteView pk = batch.entry_rows && !batch.keep_keys ? ByteView() : ByteView(batch.keys[i]);
        if (batch.entry_rows) {
          // The row from the entry alone.
          Row& row = batch.rows[i];
          if (ctx.filter && !VIDU_TRY(ctx.passes(row, ctx.full()))) continue;
          ++taken;
          if (acc.skipping() ? !acc.pass_over() : !acc.take(std::move(row), pk)) return {};
          continue;
        }
        if (acc.skipping() && !ctx.filter) {
          // The index entry stands for the row passed over.
          ++taken;
          if (!acc.pass_over()) return {};
          continue;
        }
        auto value = VIDU_TRY(side.get(ctx.table.name, pk));
        if (!value) continue;
        if (acc.skipping()) {
          if (!VIDU_TRY(ctx.kept(pk, *value))) continue;
          ++taken;
          if (!acc.pass_over()) return {};
        } else if (auto row = VIDU_TRY(ctx.produce(pk, *value))) {
          ++taken;
          if (!acc.take(std::move(*row), pk)) return {};
        }
      }
      if (!batch.resume) break;
      resume = std::move(batch.resume);
    }
  }
  return {};
}

template <class Side>
Result<ScanOutput, sql::SqlError> run_backward_scan(Side& side, const sql::TableSchema& table,
                                                    const sql::Expr* filter, const BackwardScan& scan) {
  // The bounds of an exact path express every conjunct.
  const sql::Expr* tested = plan::path_expresses_where(scan.path) ? nullptr : filter;
  // Rows passed over inside a group of equal values would be the wrong
  // members of the tie: only a column of distinct values skips.
  VIDU_ASSERT(scan.skip == 0 || scan.distinct_values || scan.twins_only || scan.forward,
              "a backward walk skips rows only over distinct values");
  VIDU_ASSERT(!scan.forward || std::holds_alternative<plan::IndexScan>(scan.path),
              "only an index path is walked forwards in groups");
  const auto walk = [&](const ScanContext& ctx) -> Result<ScanOutput, sql::SqlError> {
    BackwardRows acc(scan);
    if (acc.wants_rows()) {
      if (tripped(ctx.cancel)) return Err{sql::SqlError::interrupted()};
      if (const auto* index = std::get_if<plan::IndexScan>(&scan.path))
        VIDU_TRY(index_scan_grouped(side, ctx, *index, scan, acc));
      else
        VIDU_TRY(table_scan_back(side, ctx, scan, acc));
    }
    ScanOutput out;
    out.rows = std::move(acc).finish();
    out.filter_applied = true;
    return out;
  };
  return with_scan_context(side, table, tested, std::nullopt, scan.plans, scan.skip, walk);
}

// The entries a narrowing path can hold, handed to `visit` unfiltered;
// see visit_path_entries.
template <class Side>
Result<void, sql::SqlError> visit_entries(Side& side, const sql::TableSchema& table, const plan::AccessPath& path,
                                          const EntryVisitor& visit) {
  const CancelToken* cancel = side.cancel();
  if (tripped(cancel)) return Err{sql::SqlError::interrupted()};
  const auto walk_table = [&](ByteView start, auto&& step) { return side.table_walk(table.name, start, step); };
  if (const auto* lookup = std::get_if<plan::PrimaryKeyLookup>(&path)) {
    ByteBuffer key;
    for (const sql::Value& v : lookup->key_values) sql::encode_key_value(v, key);
    if (auto value = VIDU_TRY(side.get(table.name, key))) VIDU_TRY(visit(key, *value));
    return {};
  }
  if (const auto* prefix = std::get_if<plan::PrimaryKeyPrefix>(&path))
    return walk_key_spans<sql::SqlError>(plan::single_key_span(prefix->prefix), walk_table,
                                         [&](ByteView key) { return prefix_verdict(prefix->prefix, key); }, visit);
  if (const auto* range = std::get_if<plan::PrimaryKeyRange>(&path))
    return walk_key_spans<sql::SqlError>(plan::range_key_spans({}, range->bounds), walk_table,
                                         [&](ByteView key) { return primary_key_range_verdict(key, range->key_columns, range->bounds); }, visit);
  if (const auto* index = std::get_if<plan::IndexScan>(&path)) {
    const sql::IndexSchema* schema = catalog::find_index(table, index->index_name);
    const std::size_t index_columns = schema ? schema->key_parts.size() : index->key_columns.size();
    // Fetching a row by its key costs about ten times reading it in a walk
    // of the table: a range found to hold more than a twentieth of the
    // entries is given up for that walk (the index entries read to find
    // out cost less than the fetches they save on a range below that).
    // The table's entry count is read only once the range reaches the least
    // it is cut at.
    std::uint64_t most = kIndexBatchMax;
    bool most_known = false;
    // The rows' keys one after another in one buffer, each at its span.
    ByteBuffer flat;
    std::vector<std::pair<std::size_t, std::size_t>> keys;
    bool too_many = false;
    VIDU_TRY(walk_key_spans<sql::SqlError>(
        plan::range_key_spans(index->prefix, index->bounds),
        [&](ByteView start, auto&& step) { return side.index_walk(index->tree_name, start, step); },
        [&](ByteView key) { return index_range_verdict(*index, index_columns, key); },
        [&](ByteView key, ByteView value) -> Step {
          if (keys.size() >= most && !most_known) {
            most = std::max<std::uint64_t>(side.entry_count(table.name) / 20, kIndexBatchMax);
            most_known = true;
          }
          if (keys.size() >= most) {
            too_many = true;
            return ScanStep::Stop;
          }
          const std::size_t at = flat.size();
          VIDU_TRY(append_index_entry_primary_key(key, value, index->unique, index_columns,
                                                  table.primary_key.size(), flat));
          keys.emplace_back(at, flat.size() - at);
          return ScanStep::Continue;
        }));
    if (too_many) return side.full_walk(table.name, visit);
    // In primary-key order, as a walk of the table would hand them over,
    // each row once.
    const auto view = [&](const std::pair<std::size_t, std::size_t>& k) {
      return ByteView(flat).subspan(k.first, k.second);
    };
    std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
      return storage::compare_keys(view(a), view(b)) < 0;
    });
    keys.erase(std::unique(keys.begin(), keys.end(),
                           [&](const auto& a, const auto& b) {
                             const ByteView x = view(a), y = view(b);
                             return std::equal(x.begin(), x.end(), y.begin(), y.end());
                           }),
               keys.end());
    std::vector<std::uint8_t> value;
    for (const auto& k : keys) {
      if (tripped(cancel)) return Err{sql::SqlError::interrupted()};
      const ByteView pk = view(k);
      if (VIDU_TRY(side.get_into(table.name, pk, value)) && VIDU_TRY(visit(pk, value)) == ScanStep::Stop) break;
    }
    return {};
  }
  return side.full_walk(table.name, visit);
}

}  // namespace

bool path_narrows(const plan::AccessPath& path) {
  return !std::holds_alternative<plan::FullScan>(path) && !std::holds_alternative<plan::InvertedScan>(path);
}

bool path_is_exact(const plan::AccessPath& path) {
  const auto* range = std::get_if<plan::PrimaryKeyRange>(&path);
  return range != nullptr && range->exact;
}

Result<void, sql::SqlError> visit_path_entries(storage::ReadTxn& txn, const sql::TableSchema& table,
                                               const plan::AccessPath& path, const EntryVisitor& visit) {
  ReadSide side{txn};
  return visit_entries(side, table, path, visit);
}

Result<void, sql::SqlError> visit_path_entries_in_write_txn(storage::WriteTxn& txn, const sql::TableSchema& table,
                                                            const plan::AccessPath& path, const EntryVisitor& visit) {
  WriteSide side{txn};
  return visit_entries(side, table, path, visit);
}

Result<ScanOutput, sql::SqlError> scan_index_keys(storage::ReadTxn& txn, const sql::TableSchema& table,
                                                  const sql::Expr* filter, std::optional<std::uint64_t> limit,
                                                  plan::AccessPath path, const ScanFilterPlan* plans,
                                                  std::uint64_t skip) {
  ReadSide side{txn};
  return run_scan(side, table, filter, limit, path, plans, skip);
}

Result<ScanOutput, sql::SqlError> scan_backward(storage::ReadTxn& txn, const sql::TableSchema& table,
                                                const sql::Expr* filter, const BackwardScan& scan) {
  ReadSide side{txn};
  return run_backward_scan(side, table, filter, scan);
}

Result<ScanOutput, sql::SqlError> scan_backward_in_write_txn(storage::WriteTxn& txn,
                                                             const sql::TableSchema& table,
                                                             const sql::Expr* filter, const BackwardScan& scan) {
  WriteSide side{txn};
  return run_backward_scan(side, table, filter, scan);
}

Result<ScanOutput, sql::SqlError> scan_in_write_txn(storage::WriteTxn& txn, const sql::TableSchema& table,
                                                    const sql::Expr* filter, std::optional<std::uint64_t> limit,
                                                    const ScanFilterPlan* plans, std::uint64_t skip) {
  return scan_path_in_write_txn(txn, table, filter, limit, plan::plan_access_path(table, filter, false), plans,
                                skip);
}

Result<ScanOutput, sql::SqlError> scan_path_in_write_txn(storage::WriteTxn& txn, const sql::TableSchema& table,
                                                         const sql::Expr* filter, std::optional<std::uint64_t> limit,
                                                         plan::AccessPath path, const ScanFilterPlan* plans,
                                                         std::uint64_t skip) {
  WriteSide side{txn};
  return run_scan(side, table, filter, limit, path, plans, skip);
}

}  // namespace viduvurar::exec
