// Index nested-loop reads of a join's right table: when the left rows are
// few next to the right table, the right rows a join can match are looked
// up by key, one lookup per distinct left key, in the table's one-column
// primary key or in an index leading with the key column, instead of
// reading the whole table and indexing it. Keys are INTEGER or TEXT.
//
// The probe does not join. It hands the join the right rows its left rows
// can match (each once, in primary-key order: the order a walk of the table
// hands them over; an index's rows are sorted back into it), and the join
// runs over them by the same algorithms as over the whole table. Since
// INNER and LEFT joins output only the right rows that match some left row,
// in right-row order, the output is the same row for row; so are the ON
// condition's and the row filter's evaluations (they see only candidates
// that agree on the key). The rows handed over may be more than those that
// match (a TEXT key looked up under a coarser collation than its "="'s):
// the join's own key test leaves the others out, as over the whole table.
//
// Planning and running. Whether a clause can be probed, and by which key
// pair, column and index, is decided once from the clause and the right
// table's definition (plan_probe_join: the first two conditions below),
// and kept in the join's plan (ProbePlan); the executors take that decision
// and never re-derive it. What stays with the run is whether the planned
// probe pays and applies to the rows at hand (the last conditions: the left
// rows, their keys' kinds and counts); a run that declines it reads the
// table whole, as the clause would be read without a plan. EXPLAIN ANALYZE
// reports, per planned probe, how many runs took it and how many declined
// (probe_log.hpp).
//
// When the probe is taken (probe_keys gives keys), otherwise declined and
// the table read whole as before:
//   - the join is INNER or LEFT (RIGHT and FULL need the unmatched right
//     rows; CROSS has no keys);
//   - a key pair of the ON condition sets an INTEGER or TEXT right column
//     equal to a left column (the column keys) or to an expression over the
//     left row (expression_keys.hpp), and the column is looked up by:
//       INTEGER: the table's primary key when it leads it (taken first; a
//         key of several columns is read by prefix), or the first key part
//         of an index whose key parts are all columns, with no predicate
//         (not partial), not inverted: an INTEGER column holds only INTEGER
//         or NULL, so its entries under a key are exactly the rows equal to
//         it. A key prefix costs as a lookup does (kProbeCost): its rows
//         are read in a walk, in key order;
//       TEXT: the same, where the pair's "=" compares under the collation
//         the pair carries (JoinKeys::collations: the column written first
//         decides; an explicit COLLATE makes no key pair at all) and the
//         keys serve it: the primary key's stored keys are the values
//         themselves, so they serve a BINARY "=" only; an index's first key
//         part serves its own collation and, coarser than BINARY, a BINARY
//         "=" too (values equal byte for byte fold alike; the join then
//         drops the rows the folding let in). NOCASE and RTRIM serve only
//         themselves. An index of the "=" collation itself is taken first.
//     REAL columns are not looked up (-0.0 and NaN make their key bytes and
//     "=" differ);
//   - with expression keys, every pair's key computes on every left row
//     within its column's family, exactly when join_by_expression_keys takes
//     the keys: otherwise the join would test every left x right pair, and an
//     error of the ON condition on a pair the probe left out could be lost;
//   - every left key is NULL (matches nothing) or of the looked-up column's
//     kind: against an INTEGER column an INTEGER, or a REAL (one with a
//     fraction matches no INTEGER key and is not looked up, a whole one below
//     2^53 in magnitude is looked up as that INTEGER; a larger REAL
//     declines); against a TEXT column a TEXT, looked up folded under the
//     keys' collation. Any other value declines: its equality with the
//     column is the evaluator's to decide, over every right row (an INTEGER
//     against a TEXT column among them);
//   - the left rows and their distinct keys are few: each times kProbeCost
//     at most the right table's entry count (kept in its tree's directory
//     entry, no scan; the left row count is tested before any key is
//     computed). A lookup costs a few rows of the scan and the index build it
//     replaces: on a 100,000-row table with warm pages the lookups took half
//     the time of the scan at 10,000-33,000 left rows (random keys), about
//     the same at 50,000-70,000 and more at 100,000; three rows per key keeps
//     to the side where the probe clearly wins. Through an index a key
//     costs more (an index walk, then its rows fetched on their own): on
//     the same table through an index on a column of random values the
//     lookups took 13 ms of CPU at 2,000 left rows against 32 for the whole
//     read, 28 against 35 at 8,000, and the two meet near 11,000:
//     kIndexProbeCost entries per key and left row. TEXT keys use the same
//     bounds (a longer key costs the scan's comparisons as much).
//
// Through an index, every key's entries are walked first and their rows
// then fetched once, in primary-key order (visit_index_prefix_rows); when
// the entries hold every column the rows are decoded with (the columns the
// join reads, the looked-up one and the primary key, each a plain BINARY
// key part as IndexEntryRow takes them) and no filter is pushed, the rows
// are built from the entries instead and sorted into primary-key order, and
// the table is not read (PrefixReads::Entries), under the same
// limits. A key held by more rows than fetching one by one pays for (a
// twentieth of the table) ends the lookups before any row is fetched, and
// the table is read whole, as without them; so do keys holding more than a
// third of the table's rows between them. By a key prefix each key is a walk of its own;
// the first row of another key a walk hands over (a walk of the whole table)
// ends the lookups the same way.
//
// Pushed filters: a right row the source's own filter finds FALSE or NULL is
// left out, a row on which it fails is kept (as the source's reader does, so
// the WHERE clause on the joined rows reports that error in join order).
// Rows no left key names are never read, so their filter errors were never
// reported by the join either: the source's reader keeps them, and only
// joined rows carry them to the WHERE clause.
//
// Reads run at join time, inside whatever the caller reads by: a snapshot,
// or a write transaction (its own writes included); nothing is kept.
// Cancellation: the token is tested before every lookup.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/byte_view.hpp"
#include "common/result.hpp"
#include "sql/encoding/bytes.hpp"
#include "sql/error.hpp"
#include "sql/exec/join/hash_join.hpp"
#include "sql/exec/join/join_helpers.hpp"
#include "sql/exec/join/join_layout.hpp"
#include "sql/exec/run_view.hpp"
#include "sql/plan/decode_plans.hpp"
#include "sql/schema/table_schema.hpp"
#include "storage/txn/read_view.hpp"

namespace viduvurar::exec {

// Right-table entries per left row and per distinct key at or above which
// the probe is taken: by the primary key, and through an index (each key
// there walks the index and fetches its rows on their own).
inline constexpr std::uint64_t kProbeCost = 3;
inline constexpr std::uint64_t kIndexProbeCost = 12;

// The right column the keys are looked up by, and the index that serves it
// (null: the column is the primary key).
struct KeyLookup {
  std::uint32_t column = 0;
  const sql::IndexSchema* index = nullptr;
  // No index: the column leads a primary key of several columns, each key
  // read as a prefix of the table's keys.
  bool key_prefix = false;
  // The collation the keys are folded under: the index's first key part's
  // (BINARY by the primary key).
  sql::Collation collation = sql::Collation::Binary;
  // Through an index or a key prefix: the most rows worth taking one key at
  // a time (a third of the table); past them the table is read whole instead.
  std::uint64_t most_rows = 0;
};

// The keys to look up: each the stored key encoding of one value (folded
// under KeyLookup::collation), distinct, ascending in key byte order (the
// order of the primary key's tree and of an index's first key part).
class ProbeKeySet {
 public:
  std::size_t size() const noexcept { return ends_.size(); }
  bool empty() const noexcept { return ends_.empty(); }
  ByteView at(std::size_t i) const noexcept {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return ByteView(bytes_).subspan(begin, ends_[i] - begin);
  }
  // Ascending distinct INTEGER keys.
  static ProbeKeySet of_integers(std::span<const std::int64_t> sorted_distinct);
  // Encoded keys in any order, repeats allowed.
  static ProbeKeySet of_encoded(std::vector<std::string> encoded);

 private:
  sql::ByteBuffer bytes_;
  std::vector<std::size_t> ends_;
};

// How a join reads its right table by key: the table's entry count (none
// when it cannot be had cheaply; the probe is then declined), and the rows
// under the keys in primary-key order, decoded like the
// source's reader (`columns`, and the looked-up column, when given and no
// filter, else whole) and kept under `filter` as the header says; none when
// an index's entries for a key turn out to be read by a walk of the whole
// table, or its keys hold more than `most_rows` rows (the caller then reads
// the table once). `columns_decoder`, when given, is
// plan::build_decode_plan(table, *columns) made beforehand by a caller that
// probes the same table again and again: it is taken whenever that is the
// decoder the rows need (no filter, the looked-up column among `columns`).
struct KeyedRowSource {
  std::function<std::optional<std::uint64_t>(const sql::TableSchema&)> entry_count;
  std::function<Result<std::optional<std::vector<Row>>, sql::SqlError>(
      const sql::TableSchema&, const KeyLookup& lookup, const ProbeKeySet& keys,
      const std::vector<std::uint16_t>* columns, const plan::RowDecoder* columns_decoder, const sql::Expr* filter,
      JoinCountdown& countdown)>
      rows;
  // The table's rows counted per key of the index a join planned to count
  // them by (covering_key_counts); empty when the reads cannot give it, none
  // when they decline.
  std::function<Result<std::optional<RightKeyCounts>, sql::SqlError>(const sql::TableSchema&,
                                                                      const sql::IndexSchema& index)>
      key_counts;
};

KeyedRowSource keyed_rows(RunView view);

// The planned probe of one JOIN clause: the key pair whose right column is
// looked up (among the clause's column pairs, JoinKeys, or, when none of
// those serves, among the pairs of its expression keys, expression_keys.hpp)
// and what serves the column. Valid for the right table's definition it was
// planned over (index positions are into its `indexes`).
struct ProbePlan {
  bool expression_keys = false;
  std::size_t pair = 0;
  std::uint32_t right = 0;            // the looked-up right column
  std::optional<std::size_t> index;   // none: the primary key
  bool key_prefix = false;            // the column leads a primary key of several
};

// Per JOIN clause of a chain: its planned probe, none where it has none.
using JoinProbePlan = std::vector<std::optional<ProbePlan>>;

// The probe a clause of `kind` with `keys` (extract_join_keys over
// `layout`, whose first `left_width` entries are the left row's) and ON
// condition `on` can take into `right`; none when its shape or the table's
// keys rule it out (see the conditions above).
std::optional<ProbePlan> plan_probe_join(JoinType kind, const JoinKeys& keys, const sql::Expr* on,
                                         const OutputColumns& layout, std::size_t left_width,
                                         const sql::TableSchema& right);

// The keys to look up for `left` by the `planned` probe of `spec`'s clause
// (plan_probe_join over the same clause and table), or none when the run
// declines it (see above). `spec` describes the join as execute_join gets
// it (its layout covers the right table); `right_rows` is asked before any
// key is computed. With expression keys, their probe rows (one per left
// row) are left in `key_rows`. One countdown step per left row.
struct ProbeKeys {
  ProbeKeySet keys;
  KeyLookup lookup;
};
Result<std::optional<ProbeKeys>, sql::SqlError> probe_keys(
    std::span<const Row> left, const JoinSpec& spec, const sql::TableSchema& right_table, const ProbePlan& planned,
    const std::function<std::optional<std::uint64_t>()>& right_rows, JoinCountdown& countdown,
    std::vector<Row>& key_rows);

// The right rows a probe read, and the expression keys' probe rows it
// computed (empty with column keys) for JoinSpec::expression_probes.
struct ProbedRows {
  std::vector<Row> right;
  std::vector<Row> key_rows;
};

// The right rows for the join of `spec`: looked up by key when the run
// takes the `planned` probe (probe_keys), else none (the caller reads the
// table whole). `columns_decoder` as KeyedRowSource::rows takes it.
Result<std::optional<ProbedRows>, sql::SqlError> probe_right_rows(
    std::span<const Row> left, const JoinSpec& spec, const sql::TableSchema& right_table, const ProbePlan& planned,
    const std::vector<std::uint16_t>* columns, const sql::Expr* filter, const KeyedRowSource& source,
    const plan::RowDecoder* columns_decoder = nullptr);

// Drops the rows `filter` finds FALSE or NULL, keeping those it fails on;
// a cancellation fails the call. Rows are whole (the table's full decode).
// `params`: the run's parameters.
Result<void, sql::SqlError> keep_filter_candidates(std::vector<Row>& rows, const sql::TableSchema& table,
                                                   const sql::Expr& filter, std::span<const sql::Value> params,
                                                   const CancelToken* token);

}  // namespace viduvurar::exec
