#include "sql/exec/scan/table_scan.hpp"

#include <algorithm>
#include <optional>
#include <span>

#include "sql/exec/scan/loads_ahead.hpp"
#include "sql/exec/scan/scan_keys.hpp"
#include "sql/exec/scan/table_scan_sides.hpp"

namespace viduvurar::exec {

namespace scan_detail {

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

}  // namespace scan_detail

namespace {

using namespace scan_detail;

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
    if (ctx.filter && !VIDU_TRY(ctx.passes(row, ctx.whole_scope()))) return {};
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

Verdict prefix_verdict(const ByteBuffer& prefix, ByteView key) {
  return key_has_prefix(key, prefix) ? KeyRangeVerdict::Inside : KeyRangeVerdict::Stop;
}

// Full scan: a pushed-down predicate on the stored bytes, else the JSONB
// containment test on the stored document, else the compiled filter over
// the filter's own columns decoded first (into one reused row), the rest
// only for rows that pass.
Result<ScanOutput, sql::SqlError> full_scan(ViewSide& side, const ScanContext& ctx) {
  ScanPredicate pred =
      ctx.filter ? build_scan_predicate(*ctx.filter, ctx.table, ctx.params) : ScanPredicate{};
  const bool no_pushdown = std::holds_alternative<std::monostate>(pred);
  std::optional<JsonbCellPushdown> jsonb;
  if (ctx.filter && no_pushdown) jsonb = jsonb_cell_pushdown(*ctx.filter, ctx.table, ctx.params, ctx.cancel);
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
    program = ScanFilterProgram::compile(*ctx.filter, *first->scope, ctx.params);
    program->fold_constants();
    filter_layout = plan::decoder_cell_layout(ctx.table, *first);
  }
  // The byte-level shortcut of the pushed-down comparison, or of a filter
  // program whose conjuncts are all such comparisons: it rejects rows
  // before anything is decoded.
  std::optional<CellTests> cell_tests;
  if (const auto* c = std::get_if<ColumnCompare>(&pred)) cell_tests = CellTests::of(*c);
  else if (program)
    cell_tests = CellTests::of_filter(*ctx.filter, ctx.table, ctx.params);
  ScanOutput out;
  out.filter_applied = ctx.filter != nullptr;
  {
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

Result<ScanOutput, sql::SqlError> point_lookup(ViewSide& side, const ScanContext& ctx, const plan::PrimaryKeyLookup& p) {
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
template <class InRange>
Result<ScanOutput, sql::SqlError> key_order_walk(ViewSide& side, const ScanContext& ctx, const plan::KeySpans& spans,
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

Result<ScanOutput, sql::SqlError> prefix_scan(ViewSide& side, const ScanContext& ctx, const ByteBuffer& prefix) {
  return key_order_walk(side, ctx, plan::single_key_span(prefix),
                        [&](ByteView key) { return prefix_verdict(prefix, key); });
}

Result<ScanOutput, sql::SqlError> range_scan(ViewSide& side, const ScanContext& ctx, const plan::PrimaryKeyRange& p) {
  // In value order, so that the first rows under a scan limit are the first
  // of ORDER BY the key.
  return key_order_walk(side, ctx, plan::value_order_key_spans({}, p.bounds),
                        [&](ByteView key) { return primary_key_range_verdict(key, p.key_columns, p.bounds); });
}

// Rows fetched for an index's entries, a chunk at a time: each chunk's
// records read in primary-key order (keys that follow each other share a
// leaf, and the leaves are met in the order the file holds them, where the
// index's order meets them at random), then handed over in the index's order.
constexpr std::size_t kKeyOrderChunk = 4096;

// The records under keys[from, from + count), read in key order, each at
// its key's place (none for a key without a row).
Result<std::vector<std::optional<ByteBuffer>>, sql::SqlError> records_in_key_order(ViewSide& side,
                                                                                   std::string_view table,
                                                                                   std::span<const ByteBuffer> keys) {
  std::vector<std::uint32_t> order(keys.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return storage::compare_keys(ByteView(keys[a]), ByteView(keys[b])) < 0;
  });
  std::vector<std::optional<ByteBuffer>> out(keys.size());
  std::vector<std::uint8_t> buffer;
  std::uint32_t at = 0;
  VIDU_TRY(side.get_each_ahead(
      table, order.size(),
      [&](std::size_t i) {
        at = order[i];
        return ByteView(keys[at]);
      },
      [&](std::size_t i) { return ByteView(keys[order[i]]); }, buffer,
      [&](ByteView, ByteView record) {
        out[at].emplace(record.begin(), record.end());
        return storage::ScanStep::Continue;
      }));
  return out;
}

Result<ScanOutput, sql::SqlError> index_scan(ViewSide& side, const ScanContext& ctx, const plan::IndexScan& p) {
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
        batch_limit = batch.size_for(*ctx.limit - collected.count(), !ctx.filter && !resume);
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
      // Without a row limit every entry's row is read (a filter reads even
      // those an OFFSET drops): by chunks in key order.
      if (!batched && !batch.entry_rows && (ctx.filter || ctx.skip == 0)) {
        for (std::size_t from = 0; from < taken; from += kKeyOrderChunk) {
          const std::span<const ByteBuffer> chunk(batch.keys.data() + from, std::min(kKeyOrderChunk, taken - from));
          const std::vector<std::optional<ByteBuffer>> records =
              VIDU_TRY(records_in_key_order(side, ctx.table.name, chunk));
          for (std::size_t i = 0; i < chunk.size(); ++i)
            if (records[i]) VIDU_TRY(collected.take(chunk[i], *records[i]));
        }
        break;
      }
      for (std::size_t i = 0; i < taken; ++i) {
        // Without a filter a row passed over is not read: its index entry
        // stands for it.
        if (batch.entry_rows) {
          VIDU_TRY(collected.take_row(std::move(batch.rows[i])));
        } else if (collected.skipping() && !ctx.filter) {
          ++collected.skipped;
        } else {
          // The rest of the batch's rows, read in the batch's order with the
          // leaves of the next keys loaded together.
          VIDU_TRY(fetch_batch_rows(side, ctx.table.name, std::span<const ByteBuffer>(batch.keys).subspan(i, taken - i),
                                    [&](ByteView pk, ByteView record) -> Step {
                                      VIDU_TRY(collected.take(pk, record));
                                      return collected.full() ? ScanStep::Stop : ScanStep::Continue;
                                    }));
          break;
        }
        if (collected.full()) return out;
      }
      if (collected.full()) return out;
      if (!batched || !batch.resume) break;
      resume = std::move(batch.resume);
    }
  }
  return out;
}

// The rows holding every lookup key of an inverted path, in primary-key
// order, each tested against the path's filter when it asks for a recheck.
// Inside a write transaction whose INSERTs have queued index entries not
// yet written to their trees, the index misses those rows: the table is
// read whole instead (a flush here would write under open walks).
Result<ScanOutput, sql::SqlError> inverted_scan(ViewSide& side, const ScanContext& ctx, const plan::InvertedScan& p) {
  if (!inverted_index_readable(side.view)) {
    return full_scan(side, ctx);
  } else {
    const PostingKeys keys = VIDU_TRY(inverted_scan_candidates(side.view, p));
    const ScanContext fetch{ctx.table,      p.needs_recheck ? &p.filter : nullptr,
                            std::nullopt,   ctx.cancel,
                            ctx.plans,      ctx.params,
                            ctx.skip,       ctx.full_decoder,
                            ctx.main_cells, ctx.scope};
    ScanOutput out;
    out.filter_applied = true;
    Collected collected{fetch, out};
    VIDU_TRY(fetch_batch_rows(side, ctx.table.name, keys, [&](ByteView pk, ByteView record) -> Step {
      VIDU_TRY(collected.take(pk, record));
      return ScanStep::Continue;
    }));
    return out;
  }
}

// The entries under the probes of an IN list, unfiltered, in primary-key
// order, each once (defined with the prefix walks below). Index probes
// holding more entries than an index range is read for are given up: with
// `whole_walk` for a walk of the whole table, else nothing is visited and
// the result is false.
Result<bool, sql::SqlError> visit_probe_entries(ViewSide& side, const sql::TableSchema& table,
                                                const plan::KeyProbes& probes, const EntryVisitor& visit,
                                                bool whole_walk);

// The rows under an IN list's probes through the filter, in primary-key
// order; probes given up read the table whole.
Result<ScanOutput, sql::SqlError> probe_scan(ViewSide& side, const ScanContext& ctx, const plan::KeyProbes& p) {
  ScanOutput out;
  out.filter_applied = ctx.filter != nullptr;
  if (ctx.full_enough(0)) return out;
  Collected collected{ctx, out};
  const bool read = VIDU_TRY(visit_probe_entries(side, ctx.table, p, [&](ByteView key, ByteView record) -> Step {
    VIDU_TRY(collected.take(key, record));
    return collected.full() ? ScanStep::Stop : ScanStep::Continue;
  }, false));
  if (!read) return full_scan(side, ctx);
  return out;
}

Result<ScanOutput, sql::SqlError> run_scan(ViewSide& side, const sql::TableSchema& table,
                                           const sql::Expr* filter, std::span<const sql::Value> params,
                                           std::optional<std::uint64_t> limit, const plan::AccessPath& path,
                                           const ScanFilterPlan* plans, std::uint64_t skip) {
  // The bounds of an exact path express every conjunct: the rows inside are
  // the answer without evaluating the filter again per row.
  const bool expressed = filter && plan::path_expresses_where(path);
  ScanOutput out = VIDU_TRY(with_scan_context(
      side, table, expressed ? nullptr : filter, params, limit, plans, skip, [&](const ScanContext& ctx) {
        return std::visit(
            [&](const auto& p) -> Result<ScanOutput, sql::SqlError> {
              using T = std::decay_t<decltype(p)>;
              if constexpr (std::is_same_v<T, plan::FullScan>)
                return full_scan(side, ctx);
              else if constexpr (std::is_same_v<T, plan::PrimaryKeyLookup>)
                return point_lookup(side, ctx, p);
              else if constexpr (std::is_same_v<T, plan::PrimaryKeyPrefix>)
                return prefix_scan(side, ctx, p.prefix);
              else if constexpr (std::is_same_v<T, plan::PrimaryKeyRange>)
                return range_scan(side, ctx, p);
              else if constexpr (std::is_same_v<T, plan::IndexScan>)
                return index_scan(side, ctx, p);
              else if constexpr (std::is_same_v<T, plan::KeyProbes>)
                return probe_scan(side, ctx, p);
              else
                return inverted_scan(side, ctx, p);
            },
            path);
      }));
  if (expressed) out.filter_applied = true;
  return out;
}

// The primary keys an index walk gathers before it fetches their rows: the
// keys one after another in one buffer, each at its span. Kept per thread
// between walks, so that a walk of a few entries allocates nothing; a walk
// begun while another runs (a visitor running a subquery) takes a set of its
// own. A set given back is wiped and emptied, and dropped when it grew large.
class WalkKeys {
 public:
  WalkKeys() {
    std::vector<Buffers>& pool = kept();
    if (!pool.empty()) {
      buffers_ = std::move(pool.back());
      pool.pop_back();
    }
  }
  ~WalkKeys() {
    std::fill(buffers_.flat.begin(), buffers_.flat.end(), std::uint8_t{0});
    buffers_.flat.clear();
    buffers_.keys.clear();
    std::vector<Buffers>& pool = kept();
    if (buffers_.flat.capacity() <= kKeptBytes && pool.size() < kKeptSets) pool.push_back(std::move(buffers_));
  }
  WalkKeys(const WalkKeys&) = delete;
  WalkKeys& operator=(const WalkKeys&) = delete;

  ByteBuffer& flat() noexcept { return buffers_.flat; }
  std::vector<std::pair<std::size_t, std::size_t>>& keys() noexcept { return buffers_.keys; }

 private:
  static constexpr std::size_t kKeptBytes = 64 * 1024;
  static constexpr std::size_t kKeptSets = 4;
  struct Buffers {
    ByteBuffer flat;
    std::vector<std::pair<std::size_t, std::size_t>> keys;
  };
  static std::vector<Buffers>& kept() {
    thread_local std::vector<Buffers> pool;
    return pool;
  }
  Buffers buffers_;
};

// The entries a narrowing path can hold, handed to `visit` unfiltered;
// see visit_path_entries. `whole_walk`: an index range given up is walked
// as the whole table; else nothing is visited and the result is false.
Result<bool, sql::SqlError> visit_entries(ViewSide& side, const sql::TableSchema& table, const plan::AccessPath& path,
                                          const EntryVisitor& visit, bool whole_walk = true) {
  const CancelToken* cancel = side.cancel();
  if (tripped(cancel)) return Err{sql::SqlError::interrupted()};
  const auto walk_table = [&](ByteView start, auto&& step) { return side.table_walk(table.name, start, step); };
  if (const auto* lookup = std::get_if<plan::PrimaryKeyLookup>(&path)) {
    ByteBuffer key;
    for (const sql::Value& v : lookup->key_values) sql::encode_key_value(v, key);
    if (auto value = VIDU_TRY(side.get(table.name, key))) VIDU_TRY(visit(key, *value));
    return true;
  }
  if (const auto* prefix = std::get_if<plan::PrimaryKeyPrefix>(&path)) {
    VIDU_TRY(walk_key_spans<sql::SqlError>(plan::single_key_span(prefix->prefix), walk_table,
                                           [&](ByteView key) { return prefix_verdict(prefix->prefix, key); }, visit));
    return true;
  }
  if (const auto* range = std::get_if<plan::PrimaryKeyRange>(&path)) {
    VIDU_TRY(walk_key_spans<sql::SqlError>(plan::range_key_spans({}, range->bounds), walk_table,
                                           [&](ByteView key) { return primary_key_range_verdict(key, range->key_columns, range->bounds); }, visit));
    return true;
  }
  if (const auto* probes = std::get_if<plan::KeyProbes>(&path))
    return visit_probe_entries(side, table, *probes, visit, whole_walk);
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
    WalkKeys walk_keys;
    ByteBuffer& flat = walk_keys.flat();
    std::vector<std::pair<std::size_t, std::size_t>>& keys = walk_keys.keys();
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
    if (too_many) {
      if (!whole_walk) return false;
      VIDU_TRY(side.full_walk(table.name, visit));
      return true;
    }
    // In primary-key order, as a walk of the table would hand them over,
    // each row once.
    const auto view = [&](const std::pair<std::size_t, std::size_t>& k) {
      return ByteView(flat).subspan(k.first, k.second);
    };
    const auto less = [&](const auto& a, const auto& b) { return storage::compare_keys(view(a), view(b)) < 0; };
    // An index whose parts after the equality prefix are the primary key
    // hands its keys over in that order already, each once: one pass finds
    // them so, where the sort and the removal of repeats took two.
    if (std::adjacent_find(keys.begin(), keys.end(), [&](const auto& a, const auto& b) { return !less(a, b); }) !=
        keys.end()) {
      std::sort(keys.begin(), keys.end(), less);
      keys.erase(std::unique(keys.begin(), keys.end(),
                             [&](const auto& a, const auto& b) {
                               const ByteView x = view(a), y = view(b);
                               return std::equal(x.begin(), x.end(), y.begin(), y.end());
                             }),
                 keys.end());
    }
    // Fetched with the table found once, each row read in place, the
    // leaves of the ascending keys loaded together.
    std::vector<std::uint8_t> buffer;
    VIDU_TRY(side.get_each_ascending(table.name, keys.size(), [&](std::size_t i) { return view(keys[i]); }, buffer,
                                     visit));
    return true;
  }
  VIDU_TRY(side.full_walk(table.name, visit));
  return true;
}

// The snapshot under `view` when loads ahead of `count` keys pay: a read
// snapshot without an overlay, two keys or more, and batches cheaper than
// single loads; null otherwise.
storage::ReadTxn* loads_ahead_snapshot(storage::ReadView view, std::size_t count) {
  storage::ReadTxn* snapshot = view.snapshot();
  if (snapshot == nullptr || snapshot->has_overlay() || count < 2 || !storage::batch_loads_pay()) return nullptr;
  return snapshot;
}

// Whether loads ahead of `count` keys pay on `view`: as loads_ahead_snapshot
// for a snapshot; the write transaction loads into its own page map, where
// its later reads of the same keys find the pages.
bool loads_ahead_pay(storage::ReadView view, std::size_t count) {
  if (view.is_snapshot()) return loads_ahead_snapshot(view, count) != nullptr;
  return count >= 2 && storage::batch_loads_pay();
}

// Runs `load` with the read budget of the transaction under `view` set
// aside: a load ahead charges nothing (the reads that follow charge what
// they read).
template <class Load>
void without_read_budget(storage::ReadView view, Load&& load) {
  if (storage::ReadTxn* snapshot = view.snapshot()) {
    const storage::ReadBudgetRef budget = snapshot->swap_budget(nullptr);
    load();
    snapshot->swap_budget(budget);
    return;
  }
  storage::WriteTxn* writer = view.writer();
  const storage::ReadBudgetRef budget = writer->swap_budget(nullptr);
  load();
  writer->swap_budget(budget);
}

// The leaves of `count` ascending keys of `tree`, loaded ahead in batches
// on either kind of view (a prefetch: its answers and errors are dropped).
void load_key_leaves_on(storage::ReadView view, std::string_view tree, std::size_t count,
                        const std::function<ByteView(std::size_t)>& key_at) {
  without_read_budget(view, [&] {
    std::vector<std::uint8_t> buffer;
    const auto ignored = view.get_each_ahead<sql::SqlError>(
        tree, count, key_at, key_at, buffer, [](ByteView, ByteView) { return ScanStep::Continue; });
    (void)ignored;
  });
}

// The index leaves that walks from `count` ascending prefixes start in,
// loaded into the snapshot's page map in batches before the walks (each
// walk would load its own alone): a lookup of each prefix, which loads the
// leaf a key falls in together with the leaves of the next keys. A prefetch
// only: it charges no read budget (the walks charge what they read) and
// reports nothing; a page that fails to load here is left to the walk's
// own load, which reports it. A view of a writer loads nothing ahead.
void load_prefix_leaves_ahead(ViewSide& side, std::string_view tree, std::size_t count,
                              const std::function<ByteView(std::size_t)>& prefix_at) {
  if (loads_ahead_snapshot(side.view, count) != nullptr) load_key_leaves_on(side.view, tree, count, prefix_at);
}

// The entries under many index prefixes, walked prefix after prefix (the
// leaves the walks start in loaded ahead together): each handed to
// `on_entry` with the number of its prefix; Stop ends the walks. False when
// a prefix holds more entries than visit_path_entries reads an index range
// for, or all of them more than `most` (see visit_index_prefix_rows).
using PrefixEntryStep = std::function<Result<ScanStep, sql::SqlError>(std::size_t prefix, ByteView key, ByteView value)>;
Result<bool, sql::SqlError> walk_prefix_entries(ViewSide& side, const sql::TableSchema& table,
                                                const plan::IndexScan& shape, std::size_t count,
                                                const std::function<ByteView(std::size_t)>& prefix_at,
                                                std::uint64_t most, const PrefixEntryStep& on_entry) {
  const CancelToken* cancel = side.cancel();
  const sql::IndexSchema* schema = catalog::find_index(table, shape.index_name);
  const std::size_t index_columns = schema ? schema->key_parts.size() : shape.key_columns.size();
  plan::IndexScan path;
  path.equality_columns = shape.equality_columns;
  path.key_columns = shape.key_columns;
  path.unique = shape.unique;
  // As visit_entries gives up one range: past a twentieth of the table's
  // entries (at least kIndexBatchMax), read once that many are found.
  std::uint64_t most_per_prefix = kIndexBatchMax;
  bool per_prefix_known = false;
  std::uint64_t taken = 0;
  bool too_many = false;
  bool stopped = false;
  load_prefix_leaves_ahead(side, shape.tree_name, count, prefix_at);
  for (std::size_t i = 0; i < count && !too_many && !stopped; ++i) {
    if (tripped(cancel)) return Err{sql::SqlError::interrupted()};
    const ByteView prefix = prefix_at(i);
    path.prefix.assign(prefix.begin(), prefix.end());
    std::uint64_t found = 0;
    VIDU_TRY(walk_key_spans<sql::SqlError>(
        plan::single_key_span(path.prefix),
        [&](ByteView start, auto&& step) { return side.index_walk(shape.tree_name, start, step); },
        [&](ByteView key) { return index_range_verdict(path, index_columns, key); },
        [&](ByteView key, ByteView value) -> Step {
          if (++found > most_per_prefix && !per_prefix_known) {
            most_per_prefix = std::max<std::uint64_t>(side.entry_count(table.name) / 20, kIndexBatchMax);
            per_prefix_known = true;
          }
          if (found > most_per_prefix || taken >= most) {
            too_many = true;
            return ScanStep::Stop;
          }
          ++taken;
          const ScanStep step = VIDU_TRY(on_entry(i, key, value));
          if (step == ScanStep::Stop) stopped = true;
          return step;
        }));
  }
  return !too_many;
}

// The rows under many index prefixes; see visit_index_prefix_rows. The
// walks gather (primary key, prefix number) pairs into one buffer, and the
// rows are fetched in one ascending pass over the table.
Result<bool, sql::SqlError> visit_prefix_rows(ViewSide& side, const sql::TableSchema& table, const plan::IndexScan& shape,
                                              std::size_t count, const std::function<ByteView(std::size_t)>& prefix_at,
                                              std::uint64_t most, const PrefixRowVisitor& visit) {
  const sql::IndexSchema* schema = catalog::find_index(table, shape.index_name);
  const std::size_t index_columns = schema ? schema->key_parts.size() : shape.key_columns.size();
  WalkKeys walk_keys;
  ByteBuffer& flat = walk_keys.flat();
  std::vector<std::pair<std::size_t, std::size_t>>& keys = walk_keys.keys();
  std::vector<std::uint32_t> owners;
  const bool walked = VIDU_TRY(walk_prefix_entries(
      side, table, shape, count, prefix_at, most, [&](std::size_t i, ByteView key, ByteView value) -> Step {
        const std::size_t at = flat.size();
        VIDU_TRY(append_index_entry_primary_key(key, value, shape.unique, index_columns, table.primary_key.size(),
                                                flat));
        keys.emplace_back(at, flat.size() - at);
        owners.push_back(static_cast<std::uint32_t>(i));
        return ScanStep::Continue;
      }));
  if (!walked) return false;
  const auto view = [&](std::size_t k) { return ByteView(flat).subspan(keys[k].first, keys[k].second); };
  std::vector<std::uint32_t> order(keys.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = static_cast<std::uint32_t>(k);
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return storage::compare_keys(view(a), view(b)) < 0; });
  // key_at is asked for each key just before that key's row is visited.
  std::size_t asked = 0;
  std::vector<std::uint8_t> buffer;
  VIDU_TRY(side.get_each_ahead(
      table.name, order.size(),
      [&](std::size_t k) {
        asked = k;
        return view(order[k]);
      },
      [&](std::size_t k) { return view(order[k]); }, buffer, [&](ByteView key, ByteView record) { return visit(owners[order[asked]], key, record); }));
  return true;
}

Result<bool, sql::SqlError> visit_probe_entries(ViewSide& side, const sql::TableSchema& table,
                                                const plan::KeyProbes& probes, const EntryVisitor& visit,
                                                bool whole_walk) {
  if (tripped(side.cancel())) return Err{sql::SqlError::interrupted()};
  const auto key_at = [&](std::size_t i) { return ByteView(probes.keys[i]); };
  if (!probes.index && probes.whole_key) {
    // One point read per probe, ascending, with the table found once and
    // the leaves of the next probes loaded together.
    std::vector<std::uint8_t> buffer;
    VIDU_TRY(side.get_each_ascending(table.name, probes.keys.size(), key_at, buffer, visit));
    return true;
  }
  // A row whose key continues a shorter probe's (a TEXT or BLOB value
  // followed by more bytes) is met under both: each key is handed over
  // once, the walks going up in key order.
  ByteBuffer last;
  bool any = false;
  const auto once = [&](ByteView key) {
    if (any && storage::compare_keys(key, ByteView(last)) <= 0) return false;
    last.assign(key.begin(), key.end());
    any = true;
    return true;
  };
  if (!probes.index) {
    bool stopped = false;
    for (std::size_t i = 0; i < probes.keys.size() && !stopped; ++i) {
      if (tripped(side.cancel())) return Err{sql::SqlError::interrupted()};
      const ByteBuffer& prefix = probes.keys[i];
      VIDU_TRY(walk_key_spans<sql::SqlError>(
          plan::single_key_span(prefix),
          [&](ByteView start, auto&& step) { return side.table_walk(table.name, start, step); },
          [&](ByteView key) { return prefix_verdict(prefix, key); },
          [&](ByteView key, ByteView record) -> Step {
            if (!once(key)) return ScanStep::Continue;
            const ScanStep step = VIDU_TRY(visit(key, record));
            if (step == ScanStep::Stop) stopped = true;
            return step;
          }));
    }
    return true;
  }
  const std::uint64_t most = std::max<std::uint64_t>(side.entry_count(table.name) / 20, kIndexBatchMax);
  const bool read = VIDU_TRY(visit_prefix_rows(side, table, *probes.index, probes.keys.size(), key_at, most,
                                               [&](std::size_t, ByteView key, ByteView record) -> Step {
                                                 if (!once(key)) return ScanStep::Continue;
                                                 return visit(key, record);
                                               }));
  if (read) return true;
  if (!whole_walk) return false;
  VIDU_TRY(side.full_walk(table.name, visit));
  return true;
}

}  // namespace


bool path_narrows(const plan::AccessPath& path) {
  return !std::holds_alternative<plan::FullScan>(path) && !std::holds_alternative<plan::InvertedScan>(path);
}

bool path_is_exact(const plan::AccessPath& path) {
  const auto* range = std::get_if<plan::PrimaryKeyRange>(&path);
  return range != nullptr && range->exact;
}

Result<void, sql::SqlError> visit_path_entries(storage::ReadView view, const sql::TableSchema& table,
                                               const plan::AccessPath& path, const EntryVisitor& visit) {
  ViewSide side{view};
  VIDU_TRY(visit_entries(side, table, path, visit));
  return {};
}

Result<bool, sql::SqlError> visit_path_range_entries(storage::ReadView view, const sql::TableSchema& table,
                                                     const plan::AccessPath& path, const EntryVisitor& visit) {
  ViewSide side{view};
  return visit_entries(side, table, path, visit, false);
}

Result<bool, sql::SqlError> visit_index_prefix_rows(storage::ReadView view, const sql::TableSchema& table,
                                                    const plan::IndexScan& path, std::size_t count,
                                                    const std::function<ByteView(std::size_t)>& prefix_at,
                                                    std::uint64_t most, const PrefixRowVisitor& visit,
                                                    PrefixReads reads) {
  ViewSide side{view};
  if (reads == PrefixReads::Entries) return walk_prefix_entries(side, table, path, count, prefix_at, most, visit);
  return visit_prefix_rows(side, table, path, count, prefix_at, most, visit);
}

namespace {

// The leaves of ascending keys loaded ahead into the write transaction's
// page map, for keys that may lie many to a leaf: its batched lookups find
// the leaves of the next few dozen keys ahead, which for close keys are a
// leaf or two, too few for a lane pass. The keys are taken in windows of
// every `stride`-th one, the stride set from the pages the last window
// brought into the map (about two taken keys to a leaf, growing at most
// fourfold a window); a leaf no taken key falls in is left to the read that
// needs it.
void load_writer_key_leaves(storage::ReadView view, std::string_view tree, std::size_t count,
                            const std::function<ByteView(std::size_t)>& key_at) {
  constexpr std::size_t kWindow = 64;
  constexpr std::size_t kMostStride = 256;
  const storage::PageMap& pages = view.writer()->pages();
  std::vector<ByteView> taken;
  taken.reserve(kWindow);
  std::size_t stride = 1;
  for (std::size_t at = 0; at < count;) {
    taken.clear();
    for (; at < count && taken.size() < kWindow; at += stride) taken.push_back(key_at(at));
    const std::size_t before = pages.size();
    load_key_leaves_on(view, tree, taken.size(), [&](std::size_t i) { return taken[i]; });
    const std::size_t added = pages.size() - before;
    const std::size_t per_leaf = taken.size() * stride / std::max<std::size_t>(2 * added, 1);
    stride = std::clamp<std::size_t>(per_leaf, 1, std::min(4 * stride, kMostStride));
  }
}

}  // namespace

void load_keys_ahead(storage::ReadView view, std::string_view tree, std::size_t count,
                     const std::function<ByteView(std::size_t)>& key_at) {
  if (!loads_ahead_pay(view, count)) return;
  if (view.is_snapshot()) load_key_leaves_on(view, tree, count, key_at);
  else load_writer_key_leaves(view, tree, count, key_at);
}

void load_index_rows_ahead(storage::ReadView view, const sql::TableSchema& table, const plan::IndexScan& path,
                           std::size_t count, const std::function<ByteView(std::size_t)>& prefix_at,
                           std::uint64_t most) {
  if (!loads_ahead_pay(view, count)) return;
  // The walks of a write transaction hold the pages they enter only while
  // under them: its index leaves are loaded into its page map first, where
  // the walks then find them (a snapshot's walks load them ahead themselves).
  if (!view.is_snapshot()) load_writer_key_leaves(view, path.tree_name, count, prefix_at);
  without_read_budget(view, [&] {
    ViewSide side{view};
    const auto ignored = visit_prefix_rows(side, table, path, count, prefix_at, most,
                                           [](std::size_t, ByteView, ByteView) { return ScanStep::Continue; });
    (void)ignored;
  });
}

Result<ScanOutput, sql::SqlError> scan_index_keys(storage::ReadView view, const sql::TableSchema& table,
                                                  const sql::Expr* filter, std::span<const sql::Value> params,
                                                  std::optional<std::uint64_t> limit, plan::AccessPath path,
                                                  const ScanFilterPlan* plans, std::uint64_t skip) {
  ViewSide side{view};
  return run_scan(side, table, filter, params, limit, path, plans, skip);
}

}  // namespace viduvurar::exec
