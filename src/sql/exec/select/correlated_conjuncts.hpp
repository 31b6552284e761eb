// Correlated subquery conjuncts of a WHERE decided for all outer rows at
// once: each supported conjunct's subquery runs a single time (through the
// statement's runner, so inside a write transaction it sees the
// transaction's writes), its rows are indexed by the correlation key, every
// outer row is decided by key lookups and the rejected rows are removed.
// What no strategy accepts stays in the returned WHERE for the row-by-row
// filter; a declined shape never fails the statement.
//
// Strategies (each requires a simple subquery over one catalog table that
// is not a WITH or derived name of the statement, at least one correlation
// pair, and reads of the outer row only through the WHERE):
//   e [NOT] IN (SELECT col ...)  pairs only, col a plain column of the table;
//                                the IN build (rows of key + value; indexes
//                                of keys, of keys with a NULL value, and of
//                                key + value under the IN collation)
//   [NOT] EXISTS (SELECT ...)    no aggregate in the select list; other
//                                correlated conjuncts are tested per
//                                candidate row with the outer values bound
//   left op (SELECT item ...)    pairs only; item a plain expression or one
//                                aggregate call; run once grouped by the
//                                pair columns (aggregates) and looked up per
//                                row. Several groups matching one key leave
//                                an aggregate for the row-by-row filter; a
//                                plain item then fails "scalar subquery
//                                returned more than one row". Aggregates
//                                decline when a pair compares under another
//                                collation than its inner column's (the
//                                groups would not be the key's).
// NULL rules (shared with the row-by-row filter): a NULL correlation key
// sees an empty subquery (IN false, NOT IN true, EXISTS false, COUNT 0,
// other aggregates and plain items NULL); with rows for the key, a NULL
// operand rejects IN and NOT IN, and NOT IN rejects when the key's values
// hold a NULL and not the operand.
//
// Each applied conjunct filters the rows at once; later conjuncts see the
// survivors. The token is tested at entry, every 256 outer rows, during the
// builds and probes, and after each conjunct.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/exec/select/correlation_analysis.hpp"
#include "sql/exec/named_results.hpp"
#include "sql/exec/select/subquery_runner.hpp"
#include "sql/tree/tree.hpp"

namespace viduvurar::exec {

struct DecorrelationContext {
  const catalog::Catalog& catalog;
  const SharedNameMap& named;
  SubqueryRunner& runner;
  const CancelToken* cancel = nullptr;
};

// Completes an outer row of which only some columns were read yet (a scan
// reads the key columns of a stored row first). Completing twice is a no-op.
class OuterRowSource {
 public:
  virtual Result<void, sql::SqlError> complete(Row& row) = 0;

 protected:
  ~OuterRowSource() = default;
};

// One decorrelated [NOT] IN or [NOT] EXISTS conjunct, its subquery run and
// indexed once, deciding outer rows one at a time by the rules above.
class ConjunctProbe {
 public:
  virtual ~ConjunctProbe() = default;
  // The outer positions read before `decide` asks for more: the key
  // columns, and the IN operand when it is a plain outer column.
  virtual void needed_columns(std::vector<std::uint32_t>& out) const = 0;
  // Whether `row` (holding at least the needed columns) passes; the rest of
  // the row is read through `whole` when the decision needs it (an IN
  // operand expression, other correlated conjuncts of an EXISTS).
  virtual Result<bool, sql::SqlError> decide(Row& row, OuterRowSource& whole) = 0;
};

// The probe of one WHERE conjunct; none when no strategy takes it.
Result<std::unique_ptr<ConjunctProbe>, sql::SqlError> build_conjunct_probe(const DecorrelationContext& ctx,
                                                                           const sql::Expr& conjunct,
                                                                           const NamedColumns& outer);

// Filters `rows` (laid out by `outer`) by the decorrelated conjuncts of
// `where` and returns the rest, left-deep AND-folded in order; none when
// nothing remains.
Result<std::optional<sql::Expr>, sql::SqlError> eval_correlated_subquery(const DecorrelationContext& ctx,
                                                                         const sql::Expr& where,
                                                                         const NamedColumns& outer,
                                                                         std::vector<Row>& rows);

// The value of a correlated scalar subquery for each of `rows`, computed
// once for all of them by the scalar strategy above; none when it declines.
Result<std::optional<std::vector<sql::Value>>, sql::SqlError> correlated_scalar_values(const DecorrelationContext& ctx,
                                                                                      const sql::SelectStmt& sub,
                                                                                      const NamedColumns& outer,
                                                                                      const std::vector<Row>& rows);

// Select items that are whole correlated scalar subqueries one of the
// strategies above accepts, computed once for all rows: each becomes one
// value column appended to every row at the layout's width + k (before any
// row identity), the item a read of it under its old output name. Returns
// the added columns' definitions (none when the list holds a "*", which
// would show them).
Result<std::vector<sql::ColumnDef>, sql::SqlError> precompute_scalar_items(const DecorrelationContext& ctx,
                                                                          sql::SelectStmt& block,
                                                                          const NamedColumns& outer,
                                                                          std::vector<Row>& rows);

}  // namespace viduvurar::exec
