// A query with its WITH clause: `run_query` is the entry of every query the
// statement runs (read-only SELECTs, view bodies, nested queries that carry
// their own WITH clause, and, through a runner that writes, the queries of
// INSERT ... SELECT and of data-modifying WITH items); `execute_with` is the
// same for a query that must give a result set.
//
// Order of work: a query without CTEs runs its body at once; a query over
// one simple CTE (`try_inline_single_cte`) runs as one SELECT over the CTE's
// table, so the table's access paths apply; otherwise the CTEs are
// materialised (cte.hpp) into a copy of the enclosing map and the body runs
// with that copy. A body is a SELECT block (the SELECT dispatch) or a
// compound (both operands with the same map, then compound.hpp); a
// data-modifying body (INSERT, UPDATE or DELETE) goes to the runner, which
// refuses it unless it writes ("DML CTE bodies require an active write
// transaction").
//
// Inlining turns WITH c AS (SELECT cols FROM t WHERE p) SELECT ... FROM c
// WHERE q into SELECT ... FROM t AS c WHERE p AND q. It applies only when
// the rewrite cannot change the result: one CTE, not recursive, without
// column aliases; a CTE body of one plain block over a named source (no
// joins, grouping, DISTINCT, HAVING, ORDER BY, LIMIT, OFFSET, derived table,
// table function or subquery) whose WHERE has no qualified column and whose
// list is `*` or distinct bare column names; a main body of one block over
// the CTE alone, without subqueries, every column reference of which names a
// CTE column (qualified by the CTE's name or the block's alias).
#pragma once

#include <optional>
#include <span>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/exec/projection.hpp"
#include "sql/exec/select/cte.hpp"
#include "sql/exec/named_results.hpp"
#include "sql/exec/query_result.hpp"
#include "sql/schema/output_columns.hpp"
#include "sql/tree/query.hpp"

namespace viduvurar::exec {

// What WITH execution needs of the statement's context: the SELECT dispatch
// for one block, the catalog for output collations, the token, and the
// executor of data-modifying bodies (refused unless the runner writes).
class SelectRunner {
 public:
  virtual ~SelectRunner() = default;
  virtual Result<Projection, sql::SqlError> execute_select(const sql::SelectStmt& block,
                                                           const SharedNameMap& named) = 0;
  virtual const sql::SchemaLookup& schema() const = 0;
  virtual const CancelToken* cancel() const = 0;
  // The run's parameters (none by default: a runner of a run without any).
  virtual std::span<const sql::Value> parameters() const noexcept { return {}; }
  // An INSERT, UPDATE or DELETE body: its RETURNING rows or its count.
  virtual Result<BodyResult, sql::SqlError> run_data_modifying(const sql::SelectBody& body,
                                                               const SharedNameMap& named);
};

// The query's result: the body's rows, or a data-modifying body's RETURNING
// rows or count.
Result<BodyResult, sql::SqlError> run_query(SelectRunner& context, const sql::SelectQuery& query,
                                            const SharedNameMap& named);
// The same for a query that must give a result set ("expected Query result").
Result<Projection, sql::SqlError> execute_with(SelectRunner& context, const sql::SelectQuery& query,
                                               const SharedNameMap& named);

Result<BodyResult, sql::SqlError> execute_query_body(SelectRunner& context, const sql::SelectBody& body,
                                                     const SharedNameMap& named);

// The read path's body executor of CTEs: the body's rows with the output
// collations derived for it in the scope of `named`.
Result<CteBody, sql::SqlError> run_cte_body(SelectRunner& context, const sql::SelectBody& body,
                                            const SharedNameMap& named);

// `first AND second` when both are present, else whichever is (copies).
std::optional<sql::Box<sql::Expr>> and_conditions(const std::optional<sql::Box<sql::Expr>>& first,
                                                  const std::optional<sql::Box<sql::Expr>>& second);

// The query rewritten as one SELECT over the CTE's source, or none.
std::optional<sql::SelectBody> try_inline_single_cte(const sql::SelectQuery& query);

}  // namespace viduvurar::exec
