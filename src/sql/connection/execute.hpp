// The main road of a parameterised statement: find or parse it, check the
// number of parameters (nothing runs on a mismatch), and run it in the
// transaction open on the connection or in one of its own.
#pragma once

#include <span>
#include <string_view>

#include "common/result.hpp"
#include "sql/connection/connection.hpp"
#include "sql/connection/execution_result.hpp"
#include "sql/error.hpp"
#include "sql/exec/plan_options.hpp"

namespace viduvurar::connection {

// Takes the connection in exclusive use for the call.
Result<ExecutionResult, sql::SqlError> connection_execute(Connection& c, std::string_view sql,
                                                          std::span<const sql::Value> parameters);

// Installs the names-check state of a cached statement (`slot`, taken from
// the cache entry of `key`'s text, which outlives the scope) for the length
// of one execution, then keeps a check made during it in that entry (when it
// still holds the statement) and puts the previous state back.
class NamesCheckScope {
 public:
  NamesCheckScope(Connection& c, const CacheKey& key, NamesCheckSlot slot);
  ~NamesCheckScope();
  NamesCheckScope(const NamesCheckScope&) = delete;
  NamesCheckScope& operator=(const NamesCheckScope&) = delete;

 private:
  Connection& c_;
  CacheKey key_;
  NamesCheckSlot given_;
  NamesCheckSlot saved_;
};

// The names-check state a cache entry holds for its statement.
NamesCheckSlot names_check_slot(const CachedStatement& entry);

// For callers that already hold the exclusive use. `options`: the plan
// options of the run (internal callers; SQL runs with the defaults).
Result<ExecutionResult, sql::SqlError> execute_with_params(Connection& c, std::string_view sql,
                                                           std::span<const sql::Value> parameters,
                                                           exec::PlanOptions options = {});

}  // namespace viduvurar::connection
