#include "sql/exec/scan/table_scan.hpp"

#include <algorithm>

#include "sql/exec/scan/table_scan_sides.hpp"
#include "sql/sort/row_compare.hpp"

namespace viduvurar::exec {

namespace {

using namespace scan_detail;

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
Result<void, sql::SqlError> table_scan_back(ViewSide& side, const ScanContext& ctx, const BackwardScan& scan,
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
Result<void, sql::SqlError> index_scan_grouped(ViewSide& side, const ScanContext& ctx, const plan::IndexScan& p,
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
      batch.start(batch.size_for(wanted, !ctx.filter && taken == 0 && !resume));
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
          if (ctx.filter && !VIDU_TRY(ctx.passes(row, ctx.whole_scope()))) continue;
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
        // The rest of the batch's rows, fetched in the batch's order.
        bool ended = false;
        VIDU_TRY(fetch_batch_rows(side, ctx.table.name, std::span<const ByteBuffer>(batch.keys).subspan(i, held - i),
                                  [&](ByteView key, ByteView record) -> Step {
                                    if (acc.skipping()) {
                                      if (!VIDU_TRY(ctx.kept(key, record))) return ScanStep::Continue;
                                      ++taken;
                                      ended = !acc.pass_over();
                                    } else if (auto row = VIDU_TRY(ctx.produce(key, record))) {
                                      ++taken;
                                      ended = !acc.take(std::move(*row), key);
                                    }
                                    return ended ? ScanStep::Stop : ScanStep::Continue;
                                  }));
        if (ended) return {};
        break;
      }
      if (!batch.resume) break;
      resume = std::move(batch.resume);
    }
  }
  return {};
}

Result<ScanOutput, sql::SqlError> run_backward_scan(ViewSide& side, const sql::TableSchema& table,
                                                    const sql::Expr* filter,
                                                    std::span<const sql::Value> params,
                                                    const BackwardScan& scan) {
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
  return with_scan_context(side, table, tested, params, std::nullopt, scan.plans, scan.skip, walk);
}

}  // namespace

Result<ScanOutput, sql::SqlError> scan_backward(storage::ReadView view, const sql::TableSchema& table,
                                                const sql::Expr* filter, std::span<const sql::Value> params,
                                                const BackwardScan& scan) {
  ViewSide side{view};
  return run_backward_scan(side, table, filter, params, scan);
}

}  // namespace viduvurar::exec
