// A subquery block run many times with new values in its BoundColumn
// leaves (the per-row binding of correlated subqueries), prepared once as a
// read of one stored table through its primary key.
//
// Prepared (prepare): when the block reads one stored table by its FROM
// name (no named result, view, materialized view or system table of that
// name, no VIRTUAL column), without joins, derived tables, table functions,
// nested subqueries or inverted-index operators, and its WHERE names the
// first primary-key column (every key path bounds it), the table's
// definition is copied, and a decoder of every stored column and the column
// scope of the table's rows are built; nothing of the leaves' values is
// kept.
//
// Run (run): the access path is chosen again from the WHERE with the values
// the leaves hold now, by the planner the general path uses, so the choice
// follows each value's type, NULL and collation exactly as it would there.
// Only a primary-key path is taken (one key, a key prefix or a key range),
// and not under a LIMIT of zero (the general path runs over no rows then):
// its entries are read in the runner's transaction (the write transaction
// sees its own changes) in primary-key order, as every path of the general
// read hands them over, decoded whole and handed to the general pipeline
// (over the kept scope) with the WHERE not yet applied, which filters,
// groups, projects and orders them as the general path's stages would. Any
// other path gives none and the caller runs the block on the general path,
// so a value that does not fit a key path (a REAL that is no key of an
// INTEGER column, NULL, TEXT compared under another collation than the
// key's) never reuses it. Never taken either: a
// secondary-index path (whose rows the general read may hand over in index
// order), and a key prefix or range under LIMIT or OFFSET (the general scan
// stops at the rows it keeps, and picks which rows tied under ORDER BY
// stay). Cancellation as for the general path's walks.
//
// A WHERE that is exactly one equality per primary-key column, each column
// INTEGER and compared with a bound leaf (`key = outer value`) or a value
// computed from bound leaves, parameters and literals (plan::
// computed_constant: CASE, COALESCE, arithmetic; deterministic, so the
// WHERE would compute it again the same), is read without the planner
// whenever every leaf holds, and every computed value comes out as, a
// non-NULL INTEGER: the planner would give the one-key path of those
// values, so that key is read directly, and the row found satisfies the
// WHERE, so a plain projection does not test it again. Anything else (a
// computation that fails included) plans the run as above.
//
// A plain projection (no grouping, aggregate or window call, DISTINCT,
// ORDER BY, LIMIT or OFFSET; only expression items) skips the pipeline: its
// output names are taken once, its rows decode only the columns the WHERE
// and the list read (every column when a reference cannot be resolved
// here), and each run keeps the rows the WHERE keeps (where_keeps, over
// every row first) and evaluates the list over them in order, as the
// pipeline's stages would.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/exec/named_results.hpp"
#include "sql/exec/query_result.hpp"
#include "sql/exec/select/subquery_runner.hpp"
#include "sql/encoding/bytes.hpp"
#include "sql/plan/decode_plans.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/tree.hpp"
#include "storage/page_id.hpp"

namespace viduvurar::exec {

// The stored table a prepared read of the block reads: the block reads one
// stored table by its FROM name (no named result, view, materialized view
// or system table of that name, no VIRTUAL column, a primary key), without
// joins, derived tables, table functions, nested subqueries or
// inverted-index operators, and has a WHERE. Null otherwise.
const sql::TableSchema* prepared_read_table(const catalog::Catalog& catalog, const SharedNameMap& named,
                                            const sql::SelectStmt& block);

// A block whose result is its list evaluated over each row the WHERE keeps:
// no grouping, aggregate or window call, DISTINCT, ORDER BY, LIMIT or
// OFFSET, and only expression items.
bool plain_projection(const sql::SelectStmt& b);

// The row position an item that is a bare reference to one of the table's
// columns reads, resolved as the evaluator resolves it; none for any other
// item (and for the qualifiers the evaluator reads from other rows: excluded,
// new, old).
std::optional<std::uint32_t> item_column(const sql::Expr& item, const eval::ColumnScope& scope);

// A write transaction's tree root of one table as found at one state of the
// transaction: its id, its page version (new at every savepoint and rollback
// to one) and its count of mutations (every write that may move a root
// counts one). Any change of the three finds the root again, so a read sees
// the transaction's own writes as a lookup by name would.
struct KeptRoot {
  const storage::WriteTxn* txn = nullptr;
  std::uint64_t txn_id = 0;
  std::uint64_t page_version = 0;
  std::uint64_t mutations = 0;
  storage::PageId root = 0;

  bool holds(const storage::WriteTxn& w) const noexcept;
  void keep(const storage::WriteTxn& w, storage::PageId found) noexcept;
};

class PreparedKeyRead {
 public:
  // None when the block's shape is not taken.
  static std::optional<PreparedKeyRead> prepare(const catalog::Catalog& catalog, const SharedNameMap& named,
                                                const sql::SelectStmt& block);

  // The block's result for its leaves' current values; none when those
  // values do not give a primary-key path.
  Result<std::optional<QueryResult>, sql::SqlError> run(const sql::SelectStmt& block, SubqueryTxn txn) const;

  // The one value of a plain projection of one item whose WHERE gives the
  // direct key (see the header comment) for the leaves' current values: the
  // item over the row of that key, or NULL when there is none, as the
  // block's one-row result would give it; none when the run does not take
  // the direct key (the caller then takes `run`). No result rows or names
  // are made, the record is read into a buffer kept across runs, and only
  // the columns the item reads are decoded, into a row kept across runs.
  Result<std::optional<sql::Value>, sql::SqlError> run_scalar(const sql::SelectStmt& block, SubqueryTxn txn) const;

  // The one primary key a run for the leaves' current values reads (its
  // direct key, or the key search the planner gives), into `key`, for
  // reading it ahead; false when the run reads no single key. Reads nothing.
  bool key_ahead(const sql::SelectStmt& block, std::span<const sql::Value> params, sql::ByteBuffer& key) const;
  const sql::TableSchema& table() const noexcept { return state_->table; }

  // One `key column = bound leaf` (or computed value) conjunct of the WHERE.
  struct KeyLeaf {
    std::size_t key_index;  // the column's position in the primary key
    bool leaf_left;         // the leaf's (or computed value's) side is the left
    bool computed;          // that side is computed from leaves, not one
  };

 private:
  // Held on the heap: the scope refers to the table's column names.
  struct State {
    sql::TableSchema table;
    eval::ColumnScope scope;
    plan::RowDecoder decoder;
    bool plain = false;              // a plain projection (see the header comment)
    std::vector<std::string> names;  // its output names
    // Per item of a plain projection: the row position it reads when it is
    // a bare column reference (copied without the evaluator), else none.
    std::vector<std::optional<std::uint32_t>> item_columns;
    // The key equalities of the WHERE (see the header comment), in
    // conjunct order; empty when the WHERE has another shape.
    std::vector<KeyLeaf> key_leaves;
    // Kept across runs (runs never overlap): a scalar run's key, the record
    // read, and the row a scalar run decodes.
    mutable sql::ByteBuffer key;
    mutable sql::ByteBuffer record;
    mutable Row row;
    mutable KeptRoot root;  // the write transaction's root of the table
  };
  // The key's bytes when the WHERE is key equalities over INTEGER leaves
  // (see the header comment); false (and `key` unspecified) otherwise.
  bool direct_key(const sql::Expr& where, sql::ByteBuffer& key, std::span<const sql::Value> params,
                  const CancelToken* cancel) const;
  // The block over the row of that key (none when there is none), the
  // WHERE not tested again.
  Result<QueryResult, sql::SqlError> read_key(const sql::SelectStmt& block, ByteView key, SubqueryTxn txn,
                                              const CancelToken* cancel) const;
  // The rows read (in key order, the WHERE not yet applied) through the
  // plain projection or the general pipeline; `where_decided`: the key
  // alone decides the WHERE (the plain projection does not test it again).
  Result<QueryResult, sql::SqlError> finish(const sql::SelectStmt& block, std::vector<Row> rows, bool where_decided,
                                            std::span<const sql::Value> params, const CancelToken* cancel) const;
  // `where_decided`: as for finish.
  Result<QueryResult, sql::SqlError> project_plain(const sql::SelectStmt& block, std::vector<Row> rows,
                                                   bool where_decided, std::span<const sql::Value> params,
                                                   const CancelToken* cancel) const;
  std::shared_ptr<const State> state_;
};

}  // namespace viduvurar::exec
