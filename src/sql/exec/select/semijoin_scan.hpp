// The correlated scan's semi-join: the leading WHERE conjuncts that are
// decorrelated [NOT] IN / [NOT] EXISTS probes filter the stored rows of the
// outer table during its walk, before the rows are decoded whole.
//
// Per stored row only the columns the probes read are decoded: through a
// ColumnLocator each (read from the key or from one record cell, nothing
// else touched) when the table has one for every such column, else through
// a decode plan of those columns. The probes decide in conjunct order, the
// first rejecting one ends the row; only a row that passes them all (or
// whose decision needs more of it) is decoded whole, so a rejected row never
// computes its other columns or raises their errors. Decisions, NULL rules
// and collations are the probes' own (correlated_conjuncts.hpp).
//
// `plain`, the WHERE conjuncts without subqueries, when given, decides each
// row first (reading its own columns only), so no probe decides a row it
// rejects, as in the per-row filter.
//
// Only the leading run of conjuncts that build probes is taken; the first
// one that does not, and all after it, come back as the rest of the WHERE
// for the filters that follow. The token is tested by the walk before every
// page and here before every 256th row and after the walk.
#pragma once

#include <optional>
#include <vector>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/exec/run_view.hpp"
#include "sql/exec/select/correlated_conjuncts.hpp"
#include "sql/schema/table_schema.hpp"
#include "storage/txn/read_view.hpp"

namespace viduvurar::exec {

// Where one column of a stored row is read without decoding the row: the
// INTEGER primary key (from the key bytes), another single-column key, or
// the record cell at a physical position.
struct ColumnLocator {
  enum class Kind : std::uint8_t { IntegerKey, Key, Record };
  Kind kind = Kind::Record;
  std::size_t position = 0;  // Record: the physical position
};

// A locator for the column; none unless the table has exactly one
// primary-key column, no VIRTUAL column and no column with a DEFAULT (a
// record older than the column would need it), and the column is stored.
std::optional<ColumnLocator> column_locator(const sql::TableSchema& table, std::uint32_t column);

// The column's value; a cell the record predates is NULL. A key that is
// not an INTEGER key for an IntegerKey locator is InvalidValue.
Result<sql::Value, sql::SqlError> decode_located_column(const ColumnLocator& at, ByteView key, ByteView record);

struct SemijoinScan {
  std::vector<Row> rows;           // whole rows that passed, in key order
  std::optional<sql::Expr> rest;   // the WHERE conjuncts not taken
};

// None when the first conjunct of `where` (the subquery conjuncts) builds
// no probe. Inside the write transaction the walk sees its own changes.
Result<std::optional<SemijoinScan>, sql::SqlError> semijoin_scan(RunView view,
                                                                 const sql::TableSchema& table,
                                                                 const DecorrelationContext& ctx,
                                                                 const NamedColumns& outer, const sql::Expr* plain,
                                                                 const sql::Expr& where);

}  // namespace viduvurar::exec
