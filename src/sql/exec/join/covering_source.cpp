/*
 * Reads a join's source rows, or its row counts per integer key, from index entries instead of
 * table rows. covering_join_source picks the index and binds a decoder for the columns needed, and
 * covering_source_rows walks that index's tree with the result. Both must get the same filter,
 * because the decoder is built for the filter's columns too. key_count_index and
 * covering_key_counts pair up the same way for counting. The walks deliver entries in index order,
 * which the row read has to undo and the counting depends on.
 */
#include "sql/exec/join/covering_source.hpp"

#include <algorithm>
#include <iterator>
#include <variant>

#include "sql/catalog/index_tree_name.hpp"
#include "sql/encoding/key.hpp"
#include "sql/exec/index/gathered_entries.hpp"
#include "sql/exec/join/index_probe_join.hpp"
#include "sql/exec/join/join_chain.hpp"
#include "sql/exec/scan/key_part_filter.hpp"
#include "sql/exec/scan/scan_filter.hpp"
#include "sql/exec/scan/scan_keys.hpp"
#include "sql/plan/decode_plans.hpp"

namespace viduvurar::exec {

namespace {

bool is_key_column(const sql::TableSchema& table, std::uint16_t column) {
  return std::find(table.primary_key.begin(), table.primary_key.end(), column) != table.primary_key.end();
}

// Whether the table has a column the index entries do not carry.
bool rows_wider_than_entries(const sql::TableSchema& table, const sql::IndexSchema& index) {
  // With columns (id, a, b) and primary key id, an index on (a) gives true because b is missing
  // from its entries, while one on (a, b) gives false.
  for (std::size_t c = 0; c < table.columns.size(); ++c) {
    const auto column = static_cast<std::uint16_t>(c);
    if (is_key_column(table, column)) continue;
    bool part = false;
    // A key part that has no column compares unequal to every column number, so it never makes a
    // column count as carried.
    for (const sql::IndexKeyPart& p : index.key_parts) part |= p.column == column;
    if (!part) return true;
  }
  return false;
}

}  // namespace

std::optional<CoveringSource> covering_join_source(const sql::TableSchema& table,
                                                   const std::vector<std::uint16_t>& columns,
                                                   const sql::Expr* filter, std::span<const sql::Value> params) {
  if (table.indexes.empty()) return std::nullopt;
  std::vector<std::uint16_t> read = columns;
  if (filter) {
    if (!std::holds_alternative<plan::FullScan>(source_filter_path(table, filter, true, params))) return std::nullopt;
    std::vector<std::uint16_t> filter_columns = plan::referenced_columns(*filter, table);
    std::vector<std::uint16_t> merged;
    // set_union needs both inputs sorted. Join columns {3, 1} and filter columns {1, 2} become {1,
    // 2, 3}, so the filter can be evaluated on the decoded entry.
    std::sort(read.begin(), read.end());
    std::sort(filter_columns.begin(), filter_columns.end());
    std::set_union(read.begin(), read.end(), filter_columns.begin(), filter_columns.end(), std::back_inserter(merged));
    read = std::move(merged);
  }
  std::optional<CoveringSource> best;
  for (const sql::IndexSchema& index : table.indexes) {
    if (index.kind.inverted || index.predicate || !rows_wider_than_entries(table, index)) continue;
    // Only an index that proved usable becomes best, so a short index that cannot supply the
    // columns does not shut out a longer one. On a tie the earlier index stays.
    if (best && best->index->key_parts.size() <= index.key_parts.size()) continue;
    std::optional<IndexEntryRow> entry_row = IndexEntryRow::of(table, index, read);
    if (!entry_row) continue;
    // The result points into table.indexes, so the table's index list must outlive it and stay
    // unchanged.
    best = CoveringSource{&index, catalog::index_tree_name(table.name, index.name), std::move(*entry_row)};
  }
  return best;
}

Result<std::vector<Row>, sql::SqlError> covering_source_rows(storage::ReadView view, const sql::TableSchema& table,
                                                             const CoveringSource& source, const sql::Expr* filter,
                                                             std::span<const sql::Value> params) {
  const CancelTokenRef token = view.cancel();
  const bool pk_in_value = source.index->unique;
  const std::size_t index_columns = source.index->key_parts.size();
  const std::size_t pk_columns = table.primary_key.size();
  // Declared before the two filters built over its scope, so it is destroyed after them.
  std::optional<plan::RowDecoder> whole;
  std::optional<ScanFilterProgram> program;
  std::optional<KeyPartFilter> key_filter;
  // Without a filter all three stay empty and every entry becomes a row.
  if (filter) {
    whole.emplace(plan::build_full_decoder(table));
    program.emplace(ScanFilterProgram::compile(*filter, *whole->scope, params));
    key_filter = KeyPartFilter::plan(table, *source.index, *filter, *whole->scope, params);
  }
  std::vector<Row> rows;
  GatheredKeys keys;
  sql::ByteBuffer pk;
  // One buffer as wide as the table, refilled for each entry, so the filter finds columns at their
  // table positions.
  Row entry(table.columns.size());
  std::size_t seen = 0;
  VIDU_TRY(view.walk_entries<sql::SqlError>(
      source.tree, [&](ByteView key, ByteView value) -> Result<storage::ScanStep, sql::SqlError> {
        // Counted before filtering, so a long run of rejected entries still reaches the
        // cancellation test.
        if (++seen % 256 == 0 && is_cancelled(token)) return Err{sql::SqlError::interrupted()};
        // Most entries a key-part filter turns away are never decoded; one it
        // passes needs no general test.
        const KeyPartFilter::Outcome by_key =
            key_filter ? key_filter->decide(key) : KeyPartFilter::Outcome::Undecided;
        if (by_key == KeyPartFilter::Outcome::Fail) return storage::ScanStep::Continue;
        VIDU_TRY(source.entry_row.build_into(key, value, pk_in_value, entry));
        if (program && by_key == KeyPartFilter::Outcome::Undecided) {
          // A row the filter finds FALSE or NULL is left out; one it fails
          // on stays, for the joined rows' WHERE to report.
          Result<bool, sql::SqlError> passes = program->passes(entry, token.get());
          // An interruption says nothing about the row. Without this test it would pass for a
          // failed filter, and the row would be kept while the walk went on.
          if (!passes.ok() && passes.error().is_interrupted()) return Err{std::move(passes).error()};
          if (passes.ok() && !*passes) return storage::ScanStep::Continue;
        }
        // Copied, not moved, because the next entry is decoded into the same buffer.
        rows.push_back(entry);
        pk.clear();
        VIDU_TRY(append_index_entry_primary_key(key, value, pk_in_value, index_columns, pk_columns, pk));
        // Added in step with rows, so key i belongs to rows[i]; the reordering below relies on it.
        keys.add(pk);
        return storage::ScanStep::Continue;
      }));
  // Back into primary-key order, the order of the table's own walk.
  const std::vector<std::uint32_t> order = gathered_key_order(keys);
  // When order is the identity the rows already stand in place and the second vector is skipped.
  bool sorted = true;
  for (std::size_t i = 0; sorted && i < order.size(); ++i) sorted = order[i] == i;
  if (!sorted) {
    std::vector<Row> ordered;
    ordered.reserve(rows.size());
    for (std::uint32_t at : order) ordered.push_back(std::move(rows[at]));
    rows = std::move(ordered);
  }
  return rows;
}

const sql::IndexSchema* key_count_index(const sql::TableSchema& table, std::uint32_t column) {
  // The bounds test comes first and guards the column lookup after it.
  if (column >= table.columns.size() || table.columns[column].data_type.tag != sql::ValueTag::Integer) return nullptr;
  const sql::IndexSchema* best = nullptr;
  for (const sql::IndexSchema& index : table.indexes) {
    if (index.kind.inverted || index.predicate || index.key_parts.empty()) continue;
    const bool plain = std::all_of(index.key_parts.begin(), index.key_parts.end(),
                                   [](const sql::IndexKeyPart& p) { return p.column.has_value(); });
    // plain is tested first, since only then is the first part's column known to be set before it
    // is dereferenced.
    if (!plain || *index.key_parts[0].column != column) continue;
    if (!best || index.key_parts.size() < best->key_parts.size()) best = &index;
  }
  return best;
}

Result<std::optional<RightKeyCounts>, sql::SqlError> covering_key_counts(storage::ReadView view,
                                                                         const sql::TableSchema& table,
                                                                         const sql::IndexSchema& index) {
  using Out = std::optional<RightKeyCounts>;
  const CancelTokenRef token = view.cancel();
  RightKeyCounts counts;
  bool usable = true;
  std::size_t seen = 0;
  VIDU_TRY(view.walk_entries<sql::SqlError>(
      catalog::index_tree_name(table.name, index.name),
      [&](ByteView key, ByteView) -> Result<storage::ScanStep, sql::SqlError> {
        if (++seen % 256 == 0 && is_cancelled(token)) return Err{sql::SqlError::interrupted()};
        const sql::Decoded<sql::Value> d = VIDU_TRY(sql::decode_key_value(key));
        // NULL keys are left out of the counts, as "=" matches none of them.
        if (d.value.is_null()) return storage::ScanStep::Continue;
        if (!d.value.is(sql::ValueTag::Integer)) {
          // Stop ends the walk without an error, so this flag is what tells an abandoned count
          // from a finished one.
          usable = false;
          return storage::ScanStep::Stop;
        }
        const std::int64_t k = d.value.i64_unchecked();
        // Equal keys are adjacent in an ascending walk, so comparing with the last key is enough:
        // 4, 4, 9 gives keys {4, 9} and counts {2, 1}.
        if (!counts.keys.empty() && counts.keys.back() == k) {
          ++counts.counts.back();
        } else if (counts.keys.empty() || counts.keys.back() < k) {
          counts.keys.push_back(k);
          counts.counts.push_back(1);
        } else {
          // A key below the last one, as in 4, 9, 4, would otherwise need a second group for 4 and
          // split its count.
          usable = false;
          return storage::ScanStep::Stop;
        }
        return storage::ScanStep::Continue;
      }));
  // Counts gathered before the stop are partial and are dropped.
  if (!usable) return Out();
  return Out(std::move(counts));
}

}  // namespace viduvurar::exec
