// Reading the rows of one table through an access path, on a read view of
// either transaction (storage/txn/read_view.hpp): a read snapshot, or the
// open write transaction, which sees its own uncommitted changes.
//
// The scans test the WHERE filter as early as the path allows: a
// single-column predicate on the stored bytes before decoding, the filter's
// own columns before the rest, key ranges on the key bytes. Rows come out
// in the path's natural order (primary-key order, or index key order for an
// index path; a REAL key range's NaN keys after its numbers), with every
// column of the table, VIRTUAL columns computed.
// An index path builds its rows from the index entries alone when they hold
// every column the rows are read for (the caller's plans', else all;
// IndexEntryRow), and fetches each row by its key otherwise. A scan never
// projects, sorts or de-duplicates. `filter_applied` tells the caller whether every returned
// row has already passed the filter.
//
// Cancellation: the token is tested before a tree is opened and then by the
// walks (before every entry of a cursor walk over the table, before every
// leaf of an index walk); a tripped token fails with Interrupted and no rows.
// Memory: a full scan reserves room for at most the row limit (a quarter of
// it under a filter), never for the table's whole entry count when a limit
// is given; an index scan with a limit fetches rows in batches of 32 to 256
// keys.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/plan/decode_plans.hpp"
#include "sql/plan/access_path.hpp"
#include "sql/schema/table_schema.hpp"
#include "storage/txn/read_view.hpp"

namespace viduvurar::exec {

using plan::Row;

struct ScanOutput {
  std::vector<Row> rows;
  bool filter_applied = false;
};

// Decode plans a caller hands to a scan (borrowed): `main` for the columns
// it needs, `filter` for the columns the filter reads (required with a
// filter) and `rest` for the needed columns the filter plan does not decode.
// Rows then have the table's width with NULL outside the plans. `scope`,
// when the caller has built it, is the table's column scope
// (build_column_scope of its columns), which the scan then uses instead of
// building its own; without `main` the plan brings that scope alone and the
// scan reads whole rows, as with no plans.
struct ScanFilterPlan {
  const plan::RowDecoder* main = nullptr;
  const plan::RowDecoder* filter = nullptr;
  const plan::RowDecoder* rest = nullptr;
  std::shared_ptr<const eval::ColumnScope> scope;
};

// The smallest and largest number of primary keys per index batch.
inline constexpr std::uint64_t kIndexBatchMin = 32;
inline constexpr std::uint64_t kIndexBatchMax = 256;

// `params`: the run's parameters, which the filter's `$N` read.
// `skip`: the first rows that pass the filter are counted (against `limit`
// too) and dropped without being decoded (an OFFSET the scan applies); on an
// index path without a filter their rows are not even read.
// An inverted path inside a write transaction whose index trees lack
// queued entries (inverted_index_readable) is read as a full scan.
Result<ScanOutput, sql::SqlError> scan_index_keys(storage::ReadView view, const sql::TableSchema& table,
                                                  const sql::Expr* filter, std::span<const sql::Value> params,
                                                  std::optional<std::uint64_t> limit, plan::AccessPath path,
                                                  const ScanFilterPlan* plans = nullptr,
                                                  std::uint64_t skip = 0);

// A backward walk for ORDER BY `column` DESC LIMIT n: `path` (FullScan,
// PrimaryKeyRange over the first primary-key column, or IndexScan whose
// walked column is `column`) read in descending value order over the spans
// of plan::descending_key_spans (a REAL column's NaN keys first, every NaN
// being above the numbers; an index path's NULL keys where its null_keys
// puts them), each span backwards from its upper end, the filter applied,
// until `needed` rows are held and then on to the end of the last group of
// rows equal in `column` (a group cut short would keep the wrong members of
// a tie); with `distinct_values` the column holds every value once and the
// walk stops at `needed`. The walk meets equal values last key first; each
// group is handed over in key order, so the rows come as a stable sort by
// `column` DESC of the rows in key order lists them (NULLs, which sort below
// every key, last). `filter_applied` is always true. `skip` (only with
// `distinct_values`, where no group of equal values straddles the cut): the
// first rows that pass the filter are counted towards `needed` and dropped
// undecoded, as the forward scans' `skip`.
//
// `forward` (an IndexScan only): the same over the ascending spans of
// plan::index_walk_spans, each walked forwards, for ORDER BY `column` ASC;
// the groups then come in key order as they are. `ties_by_primary_key`:
// each group of equal values is handed over in primary-key order instead,
// as the stable sort of the whole table read in primary-key order leaves it
// (a whole index on a REAL column, whose equal values -0.0 and 0.0, or NaNs
// of either sign, have different keys).
// A forward walk takes `skip` too: the first rows are dropped, passed over
// undecoded while the walk meets them in their final order (entries of a
// whole index whose rows are built from them, up to the first REAL zero or
// NaN), the rest after the groups are ordered.
// `twins_only` (a one-column REAL primary key, whose only equal values are
// the zeros and the NaNs): the backward walk takes `skip` as well, passing
// rows over undecoded up to the first zero or NaN and dropping the rest after
// the groups are ordered.
struct BackwardScan {
  const plan::AccessPath& path;
  std::uint16_t column = 0;
  std::uint64_t needed = 0;
  bool distinct_values = false;
  std::uint64_t skip = 0;
  const ScanFilterPlan* plans = nullptr;  // the caller's decode plans (reading `column`), as scan_index_keys'
  bool forward = false;
  bool ties_by_primary_key = false;
  bool twins_only = false;
};
Result<ScanOutput, sql::SqlError> scan_backward(storage::ReadView view, const sql::TableSchema& table,
                                                const sql::Expr* filter, std::span<const sql::Value> params,
                                                const BackwardScan& scan);

// Entry by entry for the fused scans that test the WHERE themselves: every
// stored entry the path can hold, handed to `visit` as (primary key,
// record) in the path's order with no filter applied: the one entry of a
// key search, the entries of a key prefix or key range, the rows an index
// range points at. Entries come in primary-key order on every path, as a
// walk of the whole table would hand them over. An index range found to
// hold more than a twentieth of the table's entries (at least 256; each
// row fetched by its key costs about ten reads of a walk) is given up, once
// that many index entries are read, for a walk of every entry. A superset of the rows the WHERE
// selects, so the visitor still tests each. FullScan and InvertedScan visit
// every entry. `visit` returning Stop ends the walk; it reads the record
// during its call only and never writes through the transaction (an index
// range's rows are fetched with the table found once, read in place).
// Cancellation as for the scans above.
using EntryVisitor = std::function<Result<storage::ScanStep, sql::SqlError>(ByteView key, ByteView record)>;

// Whether the path reads less than the whole table: a key search, key
// prefix, key range or index range.
bool path_narrows(const plan::AccessPath& path);
// Whether the entries visit_path_entries hands over are exactly the rows the
// WHERE selects (a primary-key range that expresses every conjunct), so a
// visitor need not test them again.
bool path_is_exact(const plan::AccessPath& path);

Result<void, sql::SqlError> visit_path_entries(storage::ReadView view, const sql::TableSchema& table,
                                               const plan::AccessPath& path, const EntryVisitor& visit);
// The same for a visitor that does not test every conjunct the path
// answers: exactly the entries of the path's own key or range, never a walk
// of the whole table in place of an index range. False, with nothing
// visited, when visit_path_entries would give the index range up for that
// walk (the caller then walks the table testing the whole WHERE).
Result<bool, sql::SqlError> visit_path_range_entries(storage::ReadView view, const sql::TableSchema& table,
                                                     const plan::AccessPath& path, const EntryVisitor& visit);

// The rows under many equality prefixes of one index, for lookups of many
// keys at once: `path` names the index, its tree, key columns, equality
// column count and uniqueness (its own prefix and bounds are not read);
// `prefix_at(i)`, for i below `count`, gives the prefixes. Every prefix's
// index entries are walked first and their primary keys gathered; the rows
// are then fetched once each, in primary-key order with the table found
// once (ascending keys stay in a leaf while it holds them), and handed to
// `visit` with the number of the prefix whose entry named the row. The
// visitor reads the record during its call only; Stop ends the fetches.
// False, with nothing visited, when one prefix holds more entries than
// visit_path_entries reads an index range for (a twentieth of the table,
// at least 256) or all of them more than `most`: the caller reads the table
// whole instead. Cancellation: the token is tested before every prefix, and
// by the walks and fetches as for visit_path_entries.
//
// With PrefixReads::Entries, for a caller whose rows the entries hold
// (IndexEntryRow), the entries themselves are handed over instead, as the
// walks meet them (prefix after prefix, in key order): the index entry's key
// and value in place of the row's, the table never read. False then comes
// once the walks find too many, and the entries handed over until then are
// to be dropped; Stop ends the walks.
using PrefixRowVisitor =
    std::function<Result<storage::ScanStep, sql::SqlError>(std::size_t prefix, ByteView key, ByteView record)>;
enum class PrefixReads : std::uint8_t { Rows, Entries };
Result<bool, sql::SqlError> visit_index_prefix_rows(storage::ReadView view, const sql::TableSchema& table,
                                                    const plan::IndexScan& path, std::size_t count,
                                                    const std::function<ByteView(std::size_t)>& prefix_at,
                                                    std::uint64_t most, const PrefixRowVisitor& visit,
                                                    PrefixReads reads = PrefixReads::Rows);

// The entries of `path` handed to `step` (as visit_path_entries), except
// that a path reading the whole table walks it with `step` called directly:
// the per-row call of a full walk does not go through an EntryVisitor.
template <class Step>
Result<void, sql::SqlError> walk_path_entries(storage::ReadView view, const sql::TableSchema& table,
                                              const plan::AccessPath& path, Step& step) {
  if (path_narrows(path)) return visit_path_entries(view, table, path, [&](ByteView k, ByteView r) { return step(k, r); });
  return view.walk_entries<sql::SqlError>(table.name, step);
}

}  // namespace viduvurar::exec
