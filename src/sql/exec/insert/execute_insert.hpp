// INSERT execution: one InsertStmt inside the open write transaction.
//
// Roads, in order: the table-to-table copy (INSERT INTO t SELECT * FROM s
// between tables of one storage layout with nothing to enforce, copied as
// bytes); a view (refused unless an INSTEAD OF INSERT trigger takes the
// rows); the table road: statement preparation (PreparedInsert, also what a
// compiled plan keeps), then the per-row pipeline in source order:
//   supplied values (converted to the column types) -> DEFAULTs of the
//   columns not supplied -> generated columns needed before the write ->
//   NOT NULL -> CHECK -> foreign keys -> key and record -> size limits ->
//   the row (insert-if-absent; a present key is "duplicate primary key") or
//   the ON CONFLICT writer -> index entries -> RETURNING copy.
// Values the stored-row decoders would refuse (TEXT that is not UTF-8,
// arrays nested too deep) are refused before the row is written.
//
// A failing statement returns at its first error; the rows it wrote stay in
// the write transaction, which its caller undoes (statement savepoint) or
// marks failed, so none of them reaches a commit.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/exec/insert/insert_prepare.hpp"
#include "sql/exec/insert/on_conflict.hpp"
#include "sql/exec/projection.hpp"
#include "sql/exec/named_results.hpp"
#include "sql/tree/query.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::exec::insert {

// The largest record a row may store ("row too large" beyond it).
inline constexpr std::size_t kMaxInsertRowSize = 1073741824;

// Everything an INSERT resolves before its first row; the compiled INSERT
// plan keeps one (with its own copy of the table definition).
struct PreparedInsert {
  std::shared_ptr<const sql::TableSchema> owned_table;  // set by compiled plans
  const sql::TableSchema* table = nullptr;
  std::vector<std::uint16_t> positions;
  std::vector<std::uint16_t> defaults;
  std::vector<GeneratedItem> generated;  // before the write
  std::vector<std::uint16_t> after_virtual;
  std::vector<std::uint16_t> not_null;
  std::shared_ptr<const ConflictPlan> conflict;
  bool has_checks = false;
  bool single_integer_key = false;
  bool needs_scope = false;
  // Set by compiled plans for a table that needs the scope: its scope and
  // its index expressions over `owned_table`, kept for every execution of
  // the plan (a plan is compiled again when the catalog changes).
  std::shared_ptr<const eval::ColumnScope> scope;
  std::shared_ptr<const IndexExpressions> index_exprs;
  // Set by compiled plans: whether a VALUES row of the statement holds a
  // subquery, found once instead of at every execution.
  bool values_checked = false;
  bool values_subquery = false;
};

// Resolves the target columns, the DEFAULT and generated-column lists and
// the ON CONFLICT clause of an INSERT into a table.
Result<PreparedInsert, sql::SqlError> prepare_insert(const catalog::Catalog& catalog, const sql::TableSchema& table,
                                                     const sql::InsertStmt& stmt);

struct InsertOutcome {
  std::uint64_t rows = 0;
  std::optional<Projection> returning;
};

// `named` holds the named results of an enclosing WITH clause (none for a
// top-level statement).
Result<InsertOutcome, sql::SqlError> execute_insert(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                    const sql::InsertStmt& stmt,
                                                    std::span<const sql::Value> parameters,
                                                    const PreparedInsert* prepared = nullptr,
                                                    const SharedNameMap* named = nullptr);

}  // namespace viduvurar::exec::insert
