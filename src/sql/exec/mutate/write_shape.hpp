// What an UPDATE or DELETE of one stored table prepares before it reads a
// row and that depends on nothing but the table's definition and the
// statement's text, made once by the statement's compiled plan and reused by
// each execution instead of being made again: a copy of the definition, its
// column scope, the compiled index expressions and (UPDATE) the columns each
// index reads.
//
// Invariants: a shape is made only for a statement whose WHERE and SET
// values hold no subquery, so the rewrite a write runs before reading rows
// would give back the statement's own expressions, and the execution uses
// them as they stand. The definition is the one of the catalog generation
// the plan was built under; the plan is used only under that generation, so
// every execution meets that same definition (and the copy, as the one a
// general execution makes, stays as it was while trigger bodies change the
// catalog). The scope and the index expressions are built over `table` and
// borrow it. The index expressions keep per-node scratch, so one statement
// uses them at a time: a connection runs one statement at a time, and the
// statements of trigger bodies and foreign-key actions run without the plan.
#pragma once

#include <memory>

#include "sql/eval/column_scope.hpp"
#include "sql/exec/index/index_entries.hpp"
#include "sql/exec/index/index_expressions.hpp"
#include "sql/schema/table_schema.hpp"

namespace viduvurar::exec {

struct WriteShape {
  std::shared_ptr<const sql::TableSchema> table;
  std::shared_ptr<const eval::ColumnScope> scope;
  std::shared_ptr<const IndexExpressions> index_exprs;
  std::shared_ptr<const TableIndexColumns> index_columns;  // an UPDATE's; none for a DELETE
};

// The shape of a write of `table` (`update`: an UPDATE, else a DELETE).
std::shared_ptr<const WriteShape> make_write_shape(const sql::TableSchema& table, bool update);

}  // namespace viduvurar::exec
