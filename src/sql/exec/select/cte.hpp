// Materialising the CTEs of a WITH clause, recursive ones included, into a
// copy of the statement's map of named results.
//
// Each CTE runs once, in declaration order, through the body executor the
// caller supplies (the read path runs SELECT and compound bodies; the write
// path's executor also runs data-modifying bodies), and is bound under its
// (lower-cased) name in the accumulated map. Each CTE sees the enclosing
// names and the CTEs before it; a CTE named like an outer CTE or a table
// hides it from then on. Every CTE is materialised, whether or not anything
// reads it. The enclosing map never changes.
//
// Recursive CTE (WITH RECURSIVE and a body that reads its own name in FROM or
// a JOIN): the body must be `anchor UNION [ALL] recursive-term`; the
// compound's own ORDER BY, LIMIT and OFFSET are not applied. The anchor's
// rows start the result (its duplicates stay) and the first working table;
// each run of the recursive term sees under the CTE's name only the rows the
// previous run kept. Under UNION (without ALL) a seen-set seeded with the
// anchor rows keeps only rows never produced before, so a cycle ends. The
// loop ends when the working table is empty or a run keeps no row; a run
// that adds rows while 9999 runs already did fails the statement with
// "recursive CTE '{}' exceeded maximum iterations (10000)".
// A recursive term that is one plain SELECT over the CTE alone (no joins,
// grouping, DISTINCT, ORDER BY, LIMIT, OFFSET or subquery) is evaluated row
// by row against the working rows without building a query per iteration.
//
// Cancellation: the token is polled on entry, before each CTE, at each
// iteration, before rows 0, 256, 512, ... of every row loop, and before a
// recursive CTE is bound. On any failure everything built so far is dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/exec/named_results.hpp"
#include "sql/tree/query.hpp"

namespace viduvurar::exec {

// Upper bound on the productive runs of a recursive term.
inline constexpr std::uint64_t kMaxRecursiveIterations = 10000;

// What a CTE body yields: column names, rows, one collation per column.
// A body that yields no row set yields no columns and no rows.
struct CteBody {
  std::vector<std::string> columns;
  std::vector<Row> rows;
  std::vector<sql::Collation> collations;
};

using CteBodyExecutor = std::function<Result<CteBody, sql::SqlError>(const sql::SelectBody&, const SharedNameMap&)>;

// A recursive term the executor does not run itself is evaluated here under
// the run's parameters `params`.
Result<SharedNameMap, sql::SqlError> execute_cte(std::span<const sql::CteDefinition> ctes, bool recursive,
                                                 const SharedNameMap& enclosing, std::span<const sql::Value> params,
                                                 const CancelToken* cancel, const CteBodyExecutor& executor);

// Whether the body reads `name` as a table: the FROM name or a JOIN's table
// name of a SELECT, either operand of a compound (ASCII case-insensitive);
// subqueries and expressions are not searched; never for INSERT, UPDATE,
// DELETE.
bool cte_body_references_name(const sql::SelectBody& body, std::string_view name);

}  // namespace viduvurar::exec
