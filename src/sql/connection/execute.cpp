/*
 * Runs SQL text with parameters through the connection's statement cache. A hit supplies the
 * parsed statement, its compiled plan and its names-check state; a miss parses the text. The
 * execution context carries the plan to the executor, and a plan compiled or a names check passed
 * on the way is written back afterwards, provided the cache entry still holds the same statement.
 * The connection must already be held exclusively, which connection_execute arranges.
 */
#include "sql/connection/execute.hpp"

#include "sql/connection/statement_class.hpp"
#include "sql/connection/statement_guard.hpp"

#include <utility>

namespace viduvurar::connection {

Result<ExecutionResult, sql::SqlError> connection_execute(Connection& c, std::string_view sql,
                                                          std::span<const sql::Value> parameters) {
  ExclusiveUse use(c);
  return execute_with_params(c, sql, parameters);
}

NamesCheckSlot names_check_slot(const CachedStatement& entry) {
  return NamesCheckSlot{entry.statement.get(), entry.names_generation, entry.names_checked};
}

NamesCheckScope::NamesCheckScope(Connection& c, const CacheKey& key, NamesCheckSlot slot)
    : c_(c), key_(key), given_(slot), saved_(std::exchange(c.names_check, slot)) {}

NamesCheckScope::~NamesCheckScope() {
  const NamesCheckSlot now = std::exchange(c_.names_check, saved_);
  // Nothing to keep when no check passed or the entry already knew it: with a pass given at
  // generation 4, a pass at 4 is skipped and one at 5 is stored.
  if (!now.passed || (given_.passed && given_.generation == now.generation)) return;
  CachedStatement* entry = c_.statement_cache.find(key_);
  if (entry == nullptr || entry->statement.get() != now.statement) return;
  entry->names_generation = now.generation;
  entry->names_checked = true;
}

Result<ExecutionResult, sql::SqlError> execute_with_params(Connection& c, std::string_view sql,
                                                           std::span<const sql::Value> parameters,
                                                           exec::PlanOptions options) {
  // A hit is used whatever its generation: the parsed statement stays valid,
  // only compiled plans are tied to the generation.
  std::shared_ptr<const sql::Statement> statement;
  std::uint64_t expected = 0;
  StatementExecution x = statement_execution(parameters, nullptr, options);
  // A reference, so a plan the executor compiles into the context is seen here after the run.
  ActivePlan& plan = x.plan;
  NamesCheckSlot names;
  const CacheKey key(sql);
  if (const CachedStatement* hit = c.statement_cache.find(key)) {
    // Shared ownership keeps the statement alive even if the run removes its cache entry.
    statement = hit->statement;
    expected = hit->param_count;
    plan = ActivePlan{statement.get(), hit->plan, hit->plan_generation, false, hit->plan_compiled};
    names = names_check_slot(*hit);
  } else {
    ParsedStatement parsed = VIDU_TRY(statement_cache_parse(c.statement_cache, c.catalog, key));
    statement = std::move(parsed.statement);
    expected = parsed.param_count;
    names.statement = statement.get();
    // A kept statement is planned at its first execution, which then runs
    // the plan as every later execution of the text does.
    if (statement_kind_is_cached(*statement)) plan.statement = statement.get();
  }
  if (parameters.size() != expected) return Err{sql::SqlError::parameter_count_mismatch(expected, parameters.size())};
  const NamesCheckScope checked(c, key, names);
  // The plan travels to the executor in the run's context.
  Result<ExecutionResult, sql::SqlError> out = execute_in_implicit_txn(c, *statement, x);
  // The result is not consulted: a plan compiled before the statement failed is kept too. The
  // entry is looked up again because the run may have changed the cache.
  if (plan.compiled_now) {
    CachedStatement* entry = c.statement_cache.find(key);
    if (entry != nullptr && entry->statement == statement) {
      entry->plan = std::move(plan.plan);
      entry->plan_generation = plan.generation;
      entry->plan_compiled = true;
    }
  }
  return out;
}

}  // namespace viduvurar::connection
