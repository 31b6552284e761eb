#include "sql/connection/execute.hpp"

#include "sql/connection/statement_class.hpp"
#include "sql/connection/statement_guard.hpp"

namespace viduvurar::connection {

Result<ExecutionResult, sql::SqlError> connection_execute(Connection& c, std::string_view sql,
                                                          std::span<const sql::Value> parameters) {
  ExclusiveUse use(c);
  return execute_with_params(c, sql, parameters);
}

Result<ExecutionResult, sql::SqlError> execute_with_params(Connection& c, std::string_view sql,
                                                           std::span<const sql::Value> parameters) {
  // A hit is used whatever its generation: the parsed statement stays valid,
  // only compiled plans are tied to the generation.
  std::shared_ptr<const sql::Statement> statement;
  std::uint64_t expected = 0;
  if (const CachedStatement* hit = c.statement_cache.find(sql)) {
    statement = hit->statement;
    expected = hit->param_count;
  } else {
    ParsedStatement parsed = VIDU_TRY(statement_cache_get(c.statement_cache, c.catalog, sql));
    statement = std::move(parsed.statement);
    expected = parsed.param_count;
  }
  if (parameters.size() != expected) return Err{sql::SqlError::parameter_count_mismatch(expected, parameters.size())};
  return execute_in_implicit_txn(c, *statement, parameters);
}

}  // namespace viduvurar::connection
