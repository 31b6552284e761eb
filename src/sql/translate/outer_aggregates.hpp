// Aggregates over outer-query columns: SQL gives an aggregate call to the
// query level whose columns its arguments and FILTER read (the innermost of
// them when they read several). An aggregate written inside a subquery that
// reads only columns of an enclosing query therefore aggregates over that
// query's rows and is a constant inside the subquery:
//
//   SELECT (SELECT max(t.v)) FROM t          -- one row: the largest v
//
// This pass, run on every translated statement after the qualifier pass,
// decides each aggregate's level and moves the aggregates of an enclosing
// level out of its subqueries. The enclosing block B becomes an aggregate
// query (one row; it has no GROUP BY) over a derived table that computes
// them:
//
//   SELECT <items> FROM (SELECT agg_0 AS __outer_agg_0, ..., own aggregates
//                        FROM <B's sources> WHERE <B's WHERE>) AS __outer_aggregates
//   WHERE <B's HAVING>
//
// where every moved aggregate, in the subqueries and in B itself, reads the
// derived table's column. Output names stay the ones the user's text gives.
//
// A column's level is known syntactically when it is qualified (the
// qualifier pass resolved the qualifier to a FROM item of some level), or
// bare inside a block without FROM when exactly one enclosing level has
// FROM items. An aggregate with a column whose level is not known so stays
// where it is.
//
// Refused, with NotSupportedError "aggregate over outer-query columns ...":
// a level B that is itself a subquery (its own outer references could not
// follow it into the derived table), has GROUP BY, window functions or `*`
// items. Refused as PostgreSQL refuses them (ProgrammingError): an outer
// aggregate in B's WHERE, JOIN conditions, FROM (a LATERAL subquery or a
// table function's arguments), GROUP BY, LIMIT or OFFSET, or in UPDATE or
// DELETE; a column of B's sources read outside an aggregate once B is an
// aggregate query.
#pragma once

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/tree/tree.hpp"

namespace viduvurar::sql {

Result<void, SqlError> place_outer_aggregates(Statement& s);

}  // namespace viduvurar::sql
