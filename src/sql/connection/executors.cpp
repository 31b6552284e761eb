#include "sql/connection/executors.hpp"

#include <optional>
#include <string>

#include "sql/catalog/create_table.hpp"
#include "sql/connection/statement_class.hpp"
#include "sql/exec/insert/execute_insert.hpp"
#include "sql/exec/select_without_from.hpp"

namespace viduvurar::connection {

namespace {
sql::SqlError not_yet(const sql::Statement& s) {
  return sql::SqlError::unsupported(std::string(statement_kind_name(s)) + " execution");
}

// A SELECT whose only block reads no FROM source runs here; nothing else yet.
std::optional<Result<ExecutionResult, sql::SqlError>> run_select(const sql::Statement& s,
                                                                 const CancelTokenRef& cancel) {
  const auto* q = s.as<sql::SelectQuery>();
  if (!q || !q->ctes.empty()) return std::nullopt;
  const auto* block = q->body.as<sql::SelectStmt>();
  if (!block || !exec::is_fromless_block(*block)) return std::nullopt;
  auto projected = exec::run_select_without_from(*block, cancel.get());
  if (!projected.ok()) return Result<ExecutionResult, sql::SqlError>(Err{std::move(projected).error()});
  exec::Projection p = std::move(projected).value();
  return Result<ExecutionResult, sql::SqlError>(
      ExecutionResult::query(QueryResult{std::move(p.names), std::move(p.rows)}));
}

Result<ExecutionResult, sql::SqlError> run_insert(storage::WriteTxn& txn, Connection& c, const sql::InsertStmt& s,
                                                  std::span<const sql::Value> parameters) {
  exec::insert::InsertOutcome out = VIDU_TRY(exec::insert::execute_insert(txn, c.catalog, s, parameters));
  if (!out.returning) return ExecutionResult::rows_affected(out.rows);
  return ExecutionResult::query(QueryResult{std::move(out.returning->names), std::move(out.returning->rows)});
}
}  // namespace

Result<ExecutionResult, sql::SqlError> run_write_executor(storage::WriteTxn& txn, Connection& c,
                                                          const sql::Statement& s,
                                                          std::span<const sql::Value> parameters) {
  if (const auto* ct = s.as<sql::CreateTableStmt>()) {
    VIDU_TRY(catalog::execute_create_table(txn, c.catalog, *ct));
    return ExecutionResult::empty();
  }
  if (const auto* ins = s.as<sql::InsertStmt>()) return run_insert(txn, c, *ins, parameters);
  if (auto selected = run_select(s, txn.cancel())) return std::move(*selected);
  return Err{not_yet(s)};
}

Result<ExecutionResult, sql::SqlError> run_read_executor(storage::ReadTxn& snapshot, Connection& /*c*/,
                                                         const sql::Statement& s) {
  if (auto selected = run_select(s, snapshot.cancel())) return std::move(*selected);
  return Err{not_yet(s)};
}

}  // namespace viduvurar::connection
