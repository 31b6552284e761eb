// Per-row evaluation of the subqueries that read the current row of a block's
// FROM source (the correlated filter step).
//
// Slots: every maximal subquery expression of WHERE, HAVING, the select list,
// ORDER BY and GROUP BY (EXISTS, IN (subquery), a scalar subquery, op ANY/ALL
// (subquery)) whose subquery names a column through a qualifier of the outer
// layout is cut out of a copy of the block and replaced by a read of slot k,
// input position base + k (base = the layout's width), where each row holds
// a NULL placeholder; values past base move after the placeholders.
//
// Binding: once per statement (when the slot is first read), a copy of the
// slot expression gets each outer column reference replaced by a
// BoundColumn holding the row's value and the column's collation (never SQL
// text); every later row writes its own values into those leaves, so names
// are resolved once and the result layout of each subquery (its columns'
// collations) is derived by its first run and handed to the runner after.
// The now self-contained subquery is run by the runner, its answer folded in
// by rewrite_expression, and the slot expression evaluated against the
// outer row. A bound value keeps its type and the outer column's collation,
// so casts, overloads, comparisons and index choice inside the subquery are
// those of the value itself, row by row. Names are looked up from where
// they stand: a qualifier that a FROM or JOIN item of a block enclosing the
// reference inside the subquery carries is inner (a derived table's body
// keeps its own qualifiers and source columns to itself; the blocks around
// it see its alias and output names); an outer qualifier with a column the
// outer layout lacks is "column 'q.c' not found". A bare name is outer when
// no source or output name of those blocks has it and the outer layout does
// (two outer sources having it: "column 'c' is ambiguous"); this needs the
// catalog, without it bare names stay inner. A view answers to its column
// list, else to its query's output names. A source whose columns are not
// known statically (a table function called with unknown arguments, a view
// whose stored text does not parse, a data-modifying body) keeps bare names
// of its block (and of the blocks inside it) inner.
//
// When: a slot is computed when the evaluator first reads it for a row (the
// pipeline's stages read slots through a provider), so the evaluator's own
// rules decide which slots a row needs: an untaken CASE branch, a COALESCE
// or IN list decided before it, a row the WHERE drops or LIMIT cuts never
// run the subquery. Its errors on the values it reads (eval::
// subquery_error_waits) are marked as a subquery's, which FALSE AND x, TRUE
// OR x and the upper bound of BETWEEN pass over. Window calls over the
// block's own rows read slots the same way. A block that groups its rows
// before its window calls (GROUP BY, HAVING or an aggregate call; the
// window stage then reruns the block over one row per group) decides its
// WHERE that way, then computes the other slots of the rows it keeps before
// the pipeline.
//
// Early answers: a slot that is one IN, EXISTS or op ANY/ALL over a
// subquery reading one stored table as a plain projection walks that
// table's rows and stops at the row that settles the answer
// (OuterRebinder::early_value, early_answers.hpp), so the rows after it are
// neither read nor computed, and their errors not raised. When the WHERE
// equates an inner side with the outer row, the walk reads only the rows
// of that key, grouped once per statement (hashed_row_groups.hpp).
//
// Memo: rows whose captured values (the outer values a slot's subqueries
// read, and the row columns it reads itself, such as the left side of IN)
// are equal by type and value (REAL by bit pattern, so INTEGER 3 and REAL
// 3.0 differ; NULL matches NULL) share one evaluation of the slot, or its
// error, unless it calls a volatile function (then each read computes it).
//
// Cancellation: the token is tested before every 256th outer row.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/exec/named_results.hpp"
#include "sql/exec/select/prepared_aggregate_read.hpp"
#include "sql/exec/select/prepared_key_read.hpp"
#include "sql/exec/select/prepared_row_walk.hpp"
#include "sql/exec/query_result.hpp"
#include "sql/exec/select/scalar_answer_sites.hpp"
#include "sql/exec/select/subquery_runner.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/tree.hpp"

namespace viduvurar::exec {

// The names an outer row answers to: its layout, and the qualifier of a
// single-table layout (whose column names carry none); a joined layout names
// its columns "qualifier.column".
struct OuterLayout {
  std::span<const sql::ColumnDef> columns;
  std::vector<std::string> qualifiers;  // lowercased; for a single-table layout
  // For bare outer names: the sources a subquery may read.
  const catalog::Catalog* catalog = nullptr;
  const SharedNameMap* named = nullptr;
};

// Whether a subquery inside `e` names a column through an outer qualifier.
Result<bool, sql::SqlError> subqueries_read_outer(const sql::Expr& e, const OuterLayout& outer);

// Appends the memo key of a captured value: its tag and exact content, so
// INTEGER 3 and REAL 3.0 differ, REAL compares by bit pattern and NULL
// matches NULL. False for kinds without a key (evaluated afresh then).
bool append_value_key(std::string& out, const sql::Value& v);

// Whether a subquery in the block's expressions reads the outer row.
Result<bool, sql::SqlError> block_reads_outer(const sql::SelectStmt& block, const OuterLayout& outer);

// A copy of `e` with every outer column reference inside its subqueries bound
// to the row's value.
Result<sql::Expr, sql::SqlError> bind_outer_references(const sql::Expr& e, const OuterLayout& outer,
                                                       std::span<const sql::Value> row);

// An expression whose subqueries read an outer row, evaluated for many rows
// of one layout: bound once, rebound row by row. The first `fold` copies
// the expression and replaces its outer references by BoundColumn leaves
// holding the row's values (each with the outer column's collation); every
// later call only writes its row's values into those leaves, so names are
// resolved once, and a bound value keeps its type row by row as a fresh
// copy would. `fold` then runs the copy's subqueries through the runner,
// handing each block the result collations its first run derived, and
// gives the expression with their answers in place. After its first run a
// block that reads one stored table is prepared as a primary-key read
// (prepared_key_read.hpp): a run whose values give a primary-key path reads
// its entries without planning the block again; a block of plain aggregates
// is also prepared as the fused aggregate scan (prepared_aggregate_read.hpp),
// which a run takes when its values fit the kept plan; any other run, and
// every run of a runner that names no transaction, takes the runner. A first
// binding that fails is tried again by the next call. The leaves point into the kept
// copy's subquery blocks (heap nodes, so a move keeps them); the object is
// never copied.
//
// Once every block's collations are known, an expression whose subqueries
// are all scalar keeps its folded copy (scalar_answer_sites.hpp): a fold
// then runs the blocks in the order the rewrite would and places each
// answer (its one value, NULL for no row, the call raising its error) in
// that copy, which is neither copied nor rewritten again, nor the answer
// given a result layout. The expression a fold gives stays valid until the
// next fold.
class OuterRebinder {
 public:
  // `sites`, when given, holds what a test of the same expression's outer
  // references found at each column reference of its subqueries, in walk
  // order (an outer position, or none); binding replays it instead of
  // resolving the names again.
  explicit OuterRebinder(sql::Expr e, std::optional<std::vector<std::uint32_t>> sites = std::nullopt)
      : expr_(std::move(e)), sites_(std::move(sites)) {}
  OuterRebinder(OuterRebinder&&) noexcept = default;
  OuterRebinder& operator=(OuterRebinder&&) noexcept = default;
  OuterRebinder(const OuterRebinder&) = delete;
  OuterRebinder& operator=(const OuterRebinder&) = delete;

  Result<const sql::Expr*, sql::SqlError> fold(const OuterLayout& outer, const eval::ColumnScope& scope,
                                                std::span<const sql::Value> row, SubqueryRunner& runner);
  const sql::Expr& expression() const noexcept { return expr_; }

  // The value of an expression that is one IN, EXISTS or op ANY/ALL over
  // its subquery (early_answers.hpp) over the row of `ctx` (laid out by
  // `scope`), the block's rows walked up to the one that decides it
  // (PreparedRowWalk) instead of all of them run; the result column's
  // collation is the one a run would derive (kept for later folds). None
  // when the expression or its block is not of that kind, when the runner
  // names no transaction, or when the tested value fails: the caller then
  // folds.
  Result<std::optional<sql::Value>, sql::SqlError> early_value(const OuterLayout& outer, const eval::ColumnScope& scope,
                                                               const eval::EvalContext& ctx, SubqueryRunner& runner);

  // Reads ahead the keys later folds over `rows` (outer rows of the layout
  // bound, in the order they will be folded) will read, so that their
  // pages load in batches, in key order, instead of one miss per fold:
  // for each row `wanted` selects, the leaves take its values and each
  // block prepared after its first run (a primary-key read, an aggregate
  // scan) names the key or index prefix its run would read; the keys of
  // each tree are then loaded ahead, sorted and without repeats
  // (load_keys_ahead, load_index_rows_ahead) into the page map of the
  // runner's transaction: a read snapshot, or the write transaction, whose
  // reads find its own changes as before. Only an expression bound by an
  // earlier fold, without volatile calls (the caller's test), a runner
  // naming its transaction, and a table too large for the page cache (by a
  // low estimate of its pages, made once per block; one that fits is read
  // from the cache once warm) read ahead. Nothing is run or evaluated
  // beyond the blocks' bounds, whose failures only leave a row out, and
  // the leaves get their values back: every later fold gives what it gave
  // without this.
  void load_ahead(std::span<const Row> rows, const std::function<bool(const Row&)>& wanted, SubqueryRunner& runner);

  // When the last fold placed its answers in the kept copy: appends copies
  // of them to `out` (one per block), which with_answers places again to
  // give that fold's expression (for the same leaf values and state,
  // without running the blocks); false (nothing appended) when the last
  // fold took the rewrite.
  bool append_answers(std::vector<sql::Expr>& out) const;
  // Valid until the next fold or placement, as a fold's.
  const sql::Expr* with_answers(std::span<const sql::Expr> answers);

  // A leaf bound to an outer row's value, and the position it was bound from.
  struct Leaf {
    sql::ex::BoundColumn* leaf = nullptr;
    std::uint32_t position = 0;
  };
  // Whether a fold bound the copy; its leaves then name every outer
  // position the subqueries read, which with the transaction's state decide
  // what a fold gives (a volatile call aside).
  bool is_bound() const noexcept { return bound_.has_value(); }
  std::span<const Leaf> leaves() const noexcept { return leaves_; }
  // A subquery block of the bound copy, the collations of its result
  // columns once a run derived them, and its prepared primary-key read and
  // aggregate scan (tried once, after that first run).
  struct Block {
    const sql::SelectStmt* block = nullptr;
    std::optional<std::vector<sql::Collation>> collations;
    bool prepared_tried = false;
    std::optional<PreparedKeyRead> key_read;
    std::optional<PreparedAggregateRead> aggregate_read;
    // Whether reads of its table may miss the page cache, once estimated.
    std::optional<bool> reads_may_miss;
  };

 private:
  sql::Expr expr_;
  std::optional<std::vector<std::uint32_t>> sites_;
  std::optional<sql::Expr> bound_;
  std::vector<Leaf> leaves_;
  std::vector<Block> blocks_;
  std::optional<sql::Expr> folded_;  // the last fold's rewritten copy
  bool answers_tried_ = false;
  std::optional<ScalarAnswerSites> answers_;
  bool answers_placed_ = false;  // the last fold placed its answers in answers_
  bool walk_tried_ = false;       // early_value tried to prepare walk_
  std::optional<PreparedRowWalk> walk_;
  // Binds the copy at the first call, else writes the row's values into its leaves.
  Result<void, sql::SqlError> bind_row(const OuterLayout& outer, const eval::ColumnScope& scope,
                                       std::span<const sql::Value> row);
};

// The block over `rows` with its correlated subqueries evaluated per row.
Result<QueryResult, sql::SqlError> run_correlated_filter(const sql::SelectStmt& block, std::vector<Row> rows,
                                                         const OuterLayout& outer, SubqueryRunner& runner,
                                                         const CancelToken* cancel);

}  // namespace viduvurar::exec
