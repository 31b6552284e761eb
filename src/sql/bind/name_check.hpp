// The check that every column and scalar function a statement names exists,
// made once when the statement is prepared (and again after a schema change),
// so a misspelt name fails even when no row would ever evaluate it.
//
// What a name may denote, block by block (a SELECT block, and the target
// table of INSERT, UPDATE and DELETE):
// - the columns of the block's FROM items and joins: a table's columns, a
//   view's output names (its body checked as well, its column aliases
//   applied), a CTE's output names (its column aliases applied), a derived
//   table's output names, a system table's columns;
// - the columns of every enclosing block (correlated references);
// - in GROUP BY, HAVING, ORDER BY and OVER clauses, also the block's
//   output aliases;
// - q.c: the block whose sources answer to q (its alias, else its name);
//   the column must be one of the sources answering to q (a source whose
//   columns are known only at run time accepts any), never another source's
//   column of that name, as row evaluation does. The table name of an
//   aliased source is looked for among all the sources of its block, and
//   failing that in the enclosing blocks. EXCLUDED in ON CONFLICT DO UPDATE denotes the target
//   table; NEW and OLD (trigger rows) and qualifiers no block answers to
//   are left to evaluation.
// A source whose columns are known only when it runs (a table function,
// JSON_TABLE, a name that is no table, view, CTE or system table, a view
// being expanded already, a `*` over such a source) makes every bare name of
// its block and of the blocks it encloses acceptable: nothing is refused
// that could resolve at run time.
//
// A bare name belongs to the innermost block that has it: matched by two
// columns of that block's sources (and by none of its output names where
// those count), it is ambiguous.
//
// Errors are those row evaluation gives for the same name: ColumnNotFound
// "column '{}' not found" with the name as written (q.c for a qualified
// one), AmbiguousColumn "column '{}' is ambiguous" with the bare name, and
// Unsupported "scalar function: {}" for a function call that is neither a
// scalar function nor an aggregate; and the error of a scalar call whose
// argument count its function refuses (the probe of stored_expr_calls.hpp,
// shared with index expressions and trigger WHEN conditions). Value types
// are not checked.
//
// Calls in places that cannot compute them fail the same way: a window call
// outside a SELECT list ("window functions are only allowed in SELECT
// columns"), and an aggregate call in WHERE, JOIN ON, GROUP BY, VALUES, SET
// or DO UPDATE, which a row evaluates as a scalar call (the aggregate rule
// of stored_expr_calls.hpp). The arguments of an aggregate call
// in a SELECT list, HAVING or ORDER BY are row expressions in the same sense
// (SUM(SUM(a)), SUM(ROW_NUMBER() OVER ())), and so are the arguments,
// PARTITION BY and ORDER BY of a window call, save that these may hold
// aggregate calls (computed per group first). A block without FROM has
// exactly one row, so its own path reports these.
//
// Checked statements: SELECT, INSERT, UPDATE, DELETE (through EXPLAIN), the
// queries of CREATE VIEW and CREATE MATERIALIZED VIEW, and the CHECK,
// generated and DEFAULT expressions of CREATE TABLE and ALTER TABLE ADD
// COLUMN (CHECK and generated ones read the table's columns, a DEFAULT none;
// a CHECK is computed per row, so window and aggregate calls fail there as in
// WHERE).
// A trigger body's statements are checked when the trigger fires, each
// right before it runs (exec/triggers/triggers.hpp), not at CREATE TRIGGER: a
// body may name tables created after the trigger. Stateless: the catalog is
// only read, and must not change during the call.
#pragma once

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/tree/tree.hpp"

namespace viduvurar::bind {

Result<void, sql::SqlError> check_statement_names(const sql::Statement& statement, const catalog::Catalog& catalog);

}  // namespace viduvurar::bind
