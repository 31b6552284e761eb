// The compiled plans of cached UPDATE and DELETE statements.
//
// CompiledDelete: a DELETE by primary-key point (`key = literal|$n`) or range
// (an AND chain of `<`, `<=`, `>`, `>=` on the key) of a table that nothing
// observes on delete (no secondary index, no referencing table, no enabled
// BEFORE or AFTER DELETE trigger) removes its keys straight from the table's
// tree: the point form with one delete (or one read and one delete with
// RETURNING), the range form by removing the range leaf by leaf
// (delete_key_range, range_delete.hpp).
//
// CompiledUpdate: an UPDATE of non-key columns of a table without CHECK,
// UPDATE trigger or ANN index, whose indexes and foreign keys (declared or
// referencing it) read no assigned or generated column, by primary-key
// point, rewrites the one stored record through
// update_put_by_key: only the key, the assigned cells and the columns the
// SET values and STORED generated columns read are decoded. The common SET
// shapes (an INTEGER constant, `$n`, the column plus, minus or times an
// INTEGER constant or `$n`) are computed without the evaluator when their
// operands are INTEGERs; anything else, including a NULL or non-INTEGER
// operand, is evaluated the general way. An UPDATE without RETURNING whose
// WHERE is exactly a key range (an AND chain of `<`, `<=`, `>`, `>=` on the
// key) and whose targets and STORED generated columns are fixed-width NOT
// NULL runs the in-place range walk with the SET list resolved once
// (rewrite_range_in_place). Every other access (a full scan, a range with
// further conditions) runs the general executor, whose in-place rewrite
// takes the same unwatched tables.
//
// Both record the table as written for the commit exactly as the general
// executors do, and hand every case they do not take (a view target, a
// subquery, a key value that cannot serve as a key, RETURNING items other
// than `*` and plain columns) to the general executor before anything is
// written: rows, counts, errors and stored effects equal the general path's.
// The key forms hold the table's name, not its definition; an execution
// finds the current definition (the plan is tied to the catalog generation
// anyway). Every other execution runs the general executor over the plan's
// WriteShape when it has one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sql/exec/compiled_plan.hpp"
#include "sql/exec/mutate/compiled_keys.hpp"
#include "sql/exec/mutate/record_plans.hpp"
#include "sql/exec/mutate/write_shape.hpp"

namespace viduvurar::exec {

struct PreparedDelete {
  std::optional<KeyOperand> point;
  std::vector<KeyRangeBound> range;  // when no point
  std::uint16_t key_column = 0;
  sql::DataType key_type;
  bool integer_key = false;
  bool returning_simple = false;
};

class CompiledDelete final : public CompiledPlan {
 public:
  Kind kind() const noexcept override { return Kind::Delete; }
  Result<BodyResult, sql::SqlError> execute(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                            const sql::Statement& statement,
                                            std::span<const sql::Value> parameters) const override;
  // The key forms evaluate nothing but the key operands.
  bool skips_statement_context() const noexcept override {
    return prepared && !target_not_table && !where_has_subquery;
  }
  // The key forms under the parameters alone; declines (nothing written)
  // with RETURNING or where execute would run the general executor.
  Result<std::optional<BodyResult>, sql::SqlError> execute_without_context(
      storage::WriteTxn& txn, catalog::Catalog& catalog, const sql::Statement& statement,
      std::span<const sql::Value> parameters) const override;

  std::string table;
  std::optional<PreparedDelete> prepared;
  bool target_not_table = false;
  bool where_has_subquery = false;
  // The general executor's preparation, for a stored table whose WHERE has
  // no subquery (write_shape.hpp).
  std::shared_ptr<const WriteShape> shape;

  // The compiled forms under the run's parameters; nothing (before
  // writing) where the general executor must run.
  Result<std::optional<BodyResult>, sql::SqlError> run_compiled_forms(storage::WriteTxn& txn,
                                                                      catalog::Catalog& catalog,
                                                                      const sql::DeleteStmt& stmt,
                                                                      std::span<const sql::Value> params) const;
};

// One SET item of the prepared UPDATE.
struct CompiledAssignment {
  enum class Kind : std::uint8_t {
    General = 0,
    AddConst = 1,
    SubConst = 2,
    MulConst = 3,
    Const = 4,
    AddParam = 5,
    SubParam = 6,
    MulParam = 7,
    Param = 8
  };
  Kind kind = Kind::General;
  std::int64_t operand = 0;  // the constant, or the 1-based parameter number
  sql::Expr value;
  sql::ColumnDef column;
  std::uint16_t logical = 0;
  std::uint32_t physical = 0;
};

struct PreparedUpdate {
  std::vector<CompiledAssignment> assignments;
  eval::ColumnScope scope;
  StoredGeneratedPlans generated;
  std::vector<InputColumn> inputs;
  std::optional<KeyOperand> point;
  std::vector<KeyRangeBound> range;  // when no point: an exact key range patched in place
  std::uint16_t key_column = 0;
  sql::DataType key_type;
  bool integer_key = false;
  bool strict = false;
  bool returning_simple = false;
  bool context_free = false;
};

class CompiledUpdate final : public CompiledPlan {
 public:
  Kind kind() const noexcept override { return Kind::Update; }
  Result<BodyResult, sql::SqlError> execute(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                            const sql::Statement& statement,
                                            std::span<const sql::Value> parameters) const override;
  bool skips_statement_context() const noexcept override { return prepared && prepared->context_free; }
  // The point form under the parameters alone; declines (nothing written)
  // with RETURNING or where execute would run the general executor.
  Result<std::optional<BodyResult>, sql::SqlError> execute_without_context(
      storage::WriteTxn& txn, catalog::Catalog& catalog, const sql::Statement& statement,
      std::span<const sql::Value> parameters) const override;

  std::string table;
  std::optional<PreparedUpdate> prepared;
  bool target_not_table = false;
  // The general executor's preparation, for a stored table whose WHERE and
  // SET values have no subquery (write_shape.hpp).
  std::shared_ptr<const WriteShape> shape;

  // The point and range forms under the run's parameters; nothing (before
  // writing) where the general executor must run.
  Result<std::optional<BodyResult>, sql::SqlError> run_compiled_forms(storage::WriteTxn& txn,
                                                                      catalog::Catalog& catalog,
                                                                      const sql::UpdateStmt& stmt,
                                                                      std::span<const sql::Value> params) const;
};

std::shared_ptr<const CompiledDelete> compile_delete_plan(const catalog::Catalog& catalog, const sql::DeleteStmt& stmt);
std::shared_ptr<const CompiledUpdate> compile_update_plan(const catalog::Catalog& catalog, const sql::UpdateStmt& stmt);

// Every SET value, the WHERE and every column DEFAULT and GENERATED
// expression is context-free.
bool update_is_context_free(const sql::TableSchema& table, const sql::UpdateStmt& stmt);

// Whether each RETURNING item is `*` or a plain column of the table, and no
// returned column is VIRTUAL generated.
bool returning_is_simple(const sql::TableSchema& table, const std::vector<sql::SelectItem>& items);

}  // namespace viduvurar::exec
