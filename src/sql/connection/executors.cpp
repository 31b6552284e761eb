#include "sql/connection/executors.hpp"

#include <optional>
#include <string>

#include "sql/catalog/create_table.hpp"
#include "sql/connection/statement_class.hpp"
#include "sql/exec/ddl/ddl_dispatch.hpp"
#include "sql/exec/ddl/triggers.hpp"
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

// Runs the statements of trigger bodies through this same dispatch, on the
// connection whose statement fired them.
class ConnectionTriggerRunner final : public exec::TriggerBodyRunner {
 public:
  explicit ConnectionTriggerRunner(Connection& c) : c_(c) {}
  Result<void, sql::SqlError> run_body_statement(storage::WriteTxn& txn, catalog::Catalog& /*catalog*/,
                                                 const sql::Statement& s) override {
    VIDU_TRY(run_write_executor(txn, c_, s, {}));
    return {};
  }

 private:
  Connection& c_;
};
}  // namespace

Result<ExecutionResult, sql::SqlError> run_write_executor(storage::WriteTxn& txn, Connection& c,
                                                          const sql::Statement& s,
                                                          std::span<const sql::Value> /*parameters*/) {
  if (const auto* ct = s.as<sql::CreateTableStmt>()) {
    VIDU_TRY(catalog::execute_create_table(txn, c.catalog, *ct));
    return ExecutionResult::empty();
  }
  ConnectionTriggerRunner runner(c);
  exec::TriggerBodyRunnerScope trigger_runner(&runner);
  if (auto done = exec::run_ddl_statement(txn, c.catalog, s)) {
    VIDU_TRY(std::move(*done));
    return ExecutionResult::empty();
  }
  if (const auto* tr = s.as<sql::TruncateStmt>())
    return ExecutionResult::rows_affected(VIDU_TRY(exec::execute_truncate(txn, c.catalog, tr->tables)));
  if (auto selected = run_select(s, txn.cancel())) return std::move(*selected);
  return Err{not_yet(s)};
}

Result<ExecutionResult, sql::SqlError> run_read_executor(storage::ReadTxn& snapshot, Connection& /*c*/,
                                                         const sql::Statement& s) {
  if (auto selected = run_select(s, snapshot.cancel())) return std::move(*selected);
  return Err{not_yet(s)};
}

}  // namespace viduvurar::connection
