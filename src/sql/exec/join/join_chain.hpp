// Join chains over FROM tables: a SELECT block whose FROM item and JOIN items
// all name catalog tables becomes one joined row set. The FROM table is
// joined with the first JOIN item through execute_join, that result with the
// second, and so on (left-deep, in statement order).
//
// The select pipeline calls resolve_join_sources, prepare_join and
// join_two_sources (on the statement's read view: a snapshot, or the write
// transaction, which sees its own changes), then filters, groups, orders and
// projects the returned rows.
//
// JoinColumnPlan: which columns each source decodes (ascending, per source)
// and which combined-layout positions the rest of the block reads
// (ascending, unique). A source's rows always have its table's full width;
// undecoded columns hold NULL. The last join applies the projection of the
// output positions (its ON condition, key pairs or not, is decided on the
// full joined row first); the returned layout says which shape the rows have.
//
// No plan (every column decoded, full-width rows) when the select list has a
// star, when any expression the block reads columns from (select items,
// WHERE, ORDER BY, GROUP BY, HAVING) names a bare column that more than one
// layout entry could mean (the later stages then report the ambiguity
// instead of silently reading one side), or when one of them holds a
// subquery (which may read any column of the joined row).
//
// Failures: the first FROM or JOIN name that is not a catalog table is
// TableNotFound, "table '{}' not found", with the name as written; read and
// join errors (Interrupted among them) pass through and nothing partial is
// returned.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/exec/join/join_helpers.hpp"
#include "sql/exec/join/join_layout.hpp"
#include "sql/exec/run_view.hpp"
#include "sql/plan/access_path.hpp"
#include "storage/txn/read_view.hpp"

namespace viduvurar::exec {

struct KeyedRowSource;
struct JoinSpec;
struct ProbePlan;
using JoinProbePlan = std::vector<std::optional<ProbePlan>>;
struct RightKeyCounts;
class JoinRowSink;

struct JoinColumnPlan {
  std::vector<std::vector<std::uint16_t>> per_source_columns;
  std::vector<std::uint32_t> output_columns;
  // Per JOIN clause (empty until plan_key_counts ran): the position in the
  // clause's table's `indexes` of the index its right rows are counted by
  // instead of read (see plan_key_counts); none where the rows are read.
  std::vector<std::optional<std::size_t>> counted_by;
};

// The joined rows and the layout that describes them; `where_applied` when
// the rows passed the block's WHERE clause already (see join_sources);
// `streamed` when they went to the caller's sink instead of `rows`.
struct JoinedTableRows {
  OutputColumns columns;
  std::vector<Row> rows;
  bool where_applied = false;
  bool streamed = false;
};

// The FROM table, then every JOIN table, each with its qualifier.
Result<std::vector<JoinSource>, sql::SqlError> resolve_join_sources(const catalog::Catalog& catalog,
                                                                    const sql::SelectStmt& block);

std::optional<JoinColumnPlan> prepare_join(const sql::SelectStmt& block, std::span<const JoinSource> sources);

// Decides, per JOIN clause, whether its right rows are counted per key
// instead of read (hash_join.hpp's join_key_counts), and fills
// `plan.counted_by`. A clause is counted when the join reads nothing of its
// table but one INTEGER column; that column's equality with an INTEGER
// column of the left rows is the whole ON condition; the clause is INNER or
// LEFT; the table has no filter of its own (`filters`: one per source, or
// empty for none); and an index leads with the column (covering_source.hpp's
// key_count_index). Stored values hold their column's type, so every key on
// both sides is then NULL or INTEGER. Only callers whose reader can count
// (a KeyedRowSource) plan this; EXPLAIN prints the choice.
void plan_key_counts(JoinColumnPlan& plan, std::span<const sql::JoinClause> joins,
                     std::span<const JoinSource> sources, std::span<const std::optional<sql::Expr>> filters);

// Decides, per JOIN clause, whether its right rows may be looked up by key
// instead of read whole, and by which key pair and index
// (index_probe_join.hpp's plan_probe_join over the clause and its layout);
// clauses from a streamed cross product on (streamed_join_start) plan none,
// being read whole. Whether a run takes a planned probe is the run's (its
// left rows); EXPLAIN ANALYZE reports it (probe_log.hpp).
JoinProbePlan plan_probe_joins(std::span<const sql::JoinClause> joins, std::span<const JoinSource> sources);

// Reads the rows of a table in primary-key order, decoding only `columns`
// when given (ascending positions), else every column. With a `filter` (the
// source's own WHERE conjuncts, see source_filters.hpp) rows failing it may
// be left out and a primary-key path it allows is taken; rows then hold the
// filter's columns besides `columns` (all of them without `columns`). Index
// paths are not taken, so the order stays the key's.
using SourceRowReader = std::function<Result<std::vector<Row>, sql::SqlError>(
    const sql::TableSchema&, const std::vector<std::uint16_t>*, const sql::Expr*)>;

// The path a source is read by under its pushed filter: the planner's path
// when it is a primary-key one (key order is kept), else a full scan that
// still tests the filter. `params`: the run's parameters.
plan::AccessPath source_filter_path(const sql::TableSchema& table, const sql::Expr* filter, bool allow_inverted,
                                    std::span<const sql::Value> params);

// The chain driver over any row reader. `filters` (one per source, or
// empty) are handed to the reader. A `where` (the block's whole WHERE
// clause, when the caller would filter the joined rows with it next) is
// decided by the last join on each row it builds, so rows that fail it are
// never stored; the result then says `where_applied`. The caller passes it
// only where filtering right after the join is what it would do anyway.
// The block's WHERE clause when a join may decide it on the rows it builds:
// the select pipeline filters joined rows with it first thing, unless an
// ORDER BY output ordinal has to be checked before (that error comes first).
const sql::Expr* where_decided_by_join(const sql::SelectStmt& block);

// With `keyed` and `probes` (plan_probe_joins over the same chain), a JOIN
// table whose clause has a planned probe may be read by key lookups instead
// of whole when the rows on the left are few (index_probe_join.hpp); each
// such run is noted for EXPLAIN ANALYZE (probe_log.hpp). Otherwise, a clause the plan counts (plan_key_counts) has its rows counted
// by `keyed` instead of read, and is joined by the counts (hash_join.hpp's
// join_key_counts), giving the same rows; they are read after all only when
// the index's entries turn out unusable or a left key is of another type
// than its column's (neither happens with undamaged data).
// With a `sink`, a chain with a true cross product streams its tail there
// (streamed_join.hpp): the result then holds no rows and says `streamed`.
// The sources are read in order either way.
Result<JoinedTableRows, sql::SqlError> join_sources(std::span<const sql::JoinClause> joins,
                                                    std::span<const JoinSource> sources, const JoinColumnPlan* plan,
                                                    const SourceRowReader& read, const CancelToken* token,
                                                    std::span<const sql::Value> params,
                                                    std::span<const std::optional<sql::Expr>> filters = {},
                                                    const sql::Expr* where = nullptr,
                                                    const KeyedRowSource* keyed = nullptr,
                                                    JoinRowSink* sink = nullptr,
                                                    const JoinProbePlan* probes = nullptr);

// A table's rows as a join source reads them, on the statement's view.
Result<std::vector<Row>, sql::SqlError> table_source_rows(RunView view, const sql::TableSchema& table,
                                                          const std::vector<std::uint16_t>* columns,
                                                          const sql::Expr* filter = nullptr);

// The rows a join reads of a table: from a covering index when one holds
// what the join reads of it (covering_source.hpp), else table_source_rows.
Result<std::vector<Row>, sql::SqlError> join_source_rows(RunView view, const sql::TableSchema& table,
                                                         const std::vector<std::uint16_t>* columns,
                                                         const sql::Expr* filter = nullptr);

// The chain on the statement's view (its token is the statement's), its
// planned probes (`probes`, plan_probe_joins; none: no clause probes) read
// from the view.
Result<JoinedTableRows, sql::SqlError> join_two_sources(RunView view,
                                                        std::span<const sql::JoinClause> joins,
                                                        std::span<const JoinSource> sources,
                                                        const JoinColumnPlan* plan,
                                                        const JoinProbePlan* probes,
                                                        std::span<const std::optional<sql::Expr>> filters = {},
                                                        const sql::Expr* where = nullptr,
                                                        JoinRowSink* sink = nullptr);

}  // namespace viduvurar::exec
