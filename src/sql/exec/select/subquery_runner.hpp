// The interface through which expressions get at nested queries: a
// SubqueryRunner runs one SELECT block in the transaction its owner holds
// and hands back the rows with their column layout (names and collations
// for evaluation against them), or declines a block that reads the outer
// row (it is then evaluated per outer row by the correlated paths).
//
// Implementations capture the transaction's read view, the catalog and the
// statement's map of named results by reference and live no longer than the
// statement: ViewSubqueries (nested_queries.hpp) runs every block and names
// its view.
#pragma once

#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/exec/named_results.hpp"
#include "sql/exec/run_view.hpp"
#include "sql/plan/decode_plans.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/tree.hpp"
#include "storage/txn/read_view.hpp"

namespace viduvurar::exec {

using plan::Row;

// The transaction a runner reads in (a view of the write transaction or of a
// read snapshot) with the run's parameters.
using SubqueryTxn = RunView;

// The rows of a nested query with the layout for per-row evaluation: one
// column definition per result column (its name, its collation), or none
// when the block has no columns.
struct SourceLayout {
  std::vector<sql::ColumnDef> columns;
  std::vector<Row> rows;
};

class SubqueryRunner {
 public:
  virtual ~SubqueryRunner() = default;
  // The block's rows and layout; none when the block refers to the outer row
  // and was not run.
  virtual Result<std::optional<SourceLayout>, sql::SqlError> run_block(const sql::SelectStmt& block) = 0;
  // As run_block, for a block whose column collations the caller derived
  // from an earlier run of a block of the same tree (only bound outer values
  // differ, which leave the collations as they were): the runner takes them
  // as given instead of deriving them again. A runner that cannot tell
  // simply runs the block.
  virtual Result<std::optional<SourceLayout>, sql::SqlError> run_block_collated(
      const sql::SelectStmt& block, std::span<const sql::Collation> /*collations*/) {
    return run_block(block);
  }
  // The catalog and the statement's named results the blocks run against
  // (what decorrelation needs to read a subquery's source); none when the
  // runner does not say.
  virtual const catalog::Catalog* catalog() const noexcept { return nullptr; }
  virtual const SharedNameMap* named_results() const noexcept { return nullptr; }
  // The transaction every block runs in, for a caller that reads a block's
  // rows itself (a prepared primary-key read) exactly as run_block would;
  // none when the runner does not run every block there as given.
  virtual std::optional<SubqueryTxn> transaction() const noexcept { return std::nullopt; }
  // The parameters of the run the blocks belong to (borrowed from it): what
  // a caller that plans or evaluates a block's parts itself runs them
  // under. A runner over another hands on the other's.
  virtual std::span<const sql::Value> parameters() const noexcept { return {}; }
};

}  // namespace viduvurar::exec
