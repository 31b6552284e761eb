#include "sql/connection/executors.hpp"

#include <string>

#include "sql/catalog/create_table.hpp"
#include "sql/connection/statement_class.hpp"

namespace viduvurar::connection {

namespace {
sql::SqlError not_yet(const sql::Statement& s) {
  return sql::SqlError::unsupported(std::string(statement_kind_name(s)) + " execution");
}
}  // namespace

Result<ExecutionResult, sql::SqlError> run_write_executor(storage::WriteTxn& txn, Connection& c,
                                                          const sql::Statement& s,
                                                          std::span<const sql::Value> /*parameters*/) {
  if (const auto* ct = s.as<sql::CreateTableStmt>()) {
    VIDU_TRY(catalog::execute_create_table(txn, c.catalog, *ct));
    return ExecutionResult::empty();
  }
  return Err{not_yet(s)};
}

Result<ExecutionResult, sql::SqlError> run_read_executor(storage::ReadTxn& /*snapshot*/, Connection& /*c*/,
                                                         const sql::Statement& s) {
  return Err{not_yet(s)};
}

}  // namespace viduvurar::connection
