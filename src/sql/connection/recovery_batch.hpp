// Uncancelled statement batches: INSERT, UPDATE and DELETE statements that
// must complete once started, run in one write transaction that carries no
// cancellation token and is committed as a whole or not at all. Every
// statement is parsed and checked before the writer flag is taken; the
// batch runs as an explicit transaction of the connection (statement clock
// of its start, session zone restored afterwards).
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "sql/connection/connection.hpp"
#include "sql/connection/execution_result.hpp"
#include "sql/error.hpp"

namespace viduvurar::connection {

struct BatchStatement {
  std::string sql;
  std::vector<sql::Value> parameters;
};

// The caller holds the connection for the whole call.
Result<std::vector<ExecutionResult>, sql::SqlError> execute_recovery_statement(
    Connection& c, std::span<const BatchStatement> batch);

// A batch of one, with the connection taken in exclusive use.
Result<ExecutionResult, sql::SqlError> recovery_execute_one(Connection& c, std::string_view sql,
                                                            std::span<const sql::Value> parameters);

}  // namespace viduvurar::connection
