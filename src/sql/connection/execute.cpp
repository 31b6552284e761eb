#include "sql/connection/execute.hpp"

#include "sql/connection/statement_class.hpp"
#include "sql/connection/statement_guard.hpp"
#include "sql/translate/parse_pipeline.hpp"

namespace viduvurar::connection {

Result<ExecutionResult, sql::SqlError> connection_execute(Connection& c, std::string_view sql,
                                                          std::span<const sql::Value> parameters) {
  ExclusiveUse use(c);
  return execute_with_params(c, sql, parameters);
}

Result<ExecutionResult, sql::SqlError> execute_with_params(Connection& c, std::string_view sql,
                                                           std::span<const sql::Value> parameters) {
  const sql::Statement statement = VIDU_TRY(sql::parse_single_statement(sql, false));
  const std::uint64_t expected = statement_param_count(statement);
  if (parameters.size() != expected) return Err{sql::SqlError::parameter_count_mismatch(expected, parameters.size())};
  return execute_in_implicit_txn(c, statement, parameters);
}

}  // namespace viduvurar::connection
