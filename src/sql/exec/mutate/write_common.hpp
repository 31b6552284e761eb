// What UPDATE and DELETE share: resolving the target (view, materialized
// view, table, in that order), the first steps on a stored table, keeping
// the candidates whose WHERE is true, and the statement's result.
//
// WHERE truth on the write paths: NULL, BOOLEAN false and INTEGER 0 are
// false; every other value (REAL 0.0 and '' included) is true.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/exec/write/mutation_task.hpp"
#include "sql/exec/mutate/scan_for_write.hpp"
#include "sql/exec/mutate/write_subqueries.hpp"
#include "sql/exec/projection.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/query.hpp"

namespace viduvurar::exec {

// A data-modifying statement's result: the RETURNING rows, or the count.
struct WriteOutcome {
  std::optional<Projection> returning;
  std::uint64_t count = 0;
};

// What a statement names: a view served by its INSTEAD OF triggers for the
// event, or a table. A view without such a trigger is refused ("cannot
// modify view '{}'"), a materialized view is read-only, a missing name is
// "table '{}' not found" (names as written).
struct WriteTarget {
  const sql::TableSchema* table = nullptr;
  const catalog::ViewDefinition* view = nullptr;
};
Result<WriteTarget, sql::SqlError> resolve_write_target(const catalog::Catalog& catalog, std::string_view written,
                                                        sql::TriggerEvent::Kind event);

// The first steps of an UPDATE or DELETE on a stored table, in this order:
// its subqueries evaluated (rewrite_write_subqueries over the WHERE, which
// may be null, and the SET list, empty for DELETE; `named` may be null), the
// table noted as written (not an UPDATE that keeps the ANN state,
// note_update_written), and its persisted ANN segment dropped.
Result<RewrittenWrite, sql::SqlError> begin_table_write(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                        const sql::TableSchema& table, std::string_view written,
                                                        const sql::Expr* where,
                                                        std::span<const sql::Assignment> set_list,
                                                        const SharedNameMap* named, std::span<const sql::Value> params);
// The same steps after the rewrite, for a statement whose WHERE and SET
// values hold no subquery (its rewrite is itself).
Result<void, sql::SqlError> begin_plain_table_write(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                    const sql::TableSchema& table,
                                                    std::span<const sql::Assignment> set_list);

Result<std::vector<KeyedRow>, sql::SqlError> filter_rows_by_where(std::vector<WriteCandidate> candidates,
                                                                  const sql::Expr* where,
                                                                  const eval::ColumnScope& scope,
                                                                  std::span<const sql::Value> params,
                                                                  const CancelToken* cancel);

// The same over flat candidates: the positions of the rows the WHERE keeps
// (all of them without one), in order.
Result<std::vector<std::size_t>, sql::SqlError> filter_flat_by_where(FlatCandidates& candidates,
                                                                     const sql::Expr* where,
                                                                     const eval::ColumnScope& scope,
                                                                     std::span<const sql::Value> params,
                                                                     const CancelToken* cancel);
// The kept flat candidates as keyed rows (their values moved out).
std::vector<KeyedRow> keyed_rows(FlatCandidates& candidates, std::span<const std::size_t> kept);

Result<WriteOutcome, sql::SqlError> finish_write_result(const std::vector<KeyedChange>& changes, std::uint64_t count,
                                                        const sql::TableSchema& table,
                                                        const std::optional<std::vector<sql::SelectItem>>& returning,
                                                        std::span<const sql::Value> params, const CancelToken* cancel);

}  // namespace viduvurar::exec
