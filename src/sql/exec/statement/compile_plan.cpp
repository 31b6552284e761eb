/*
 * Chooses a plan compiler by the kind of statement and returns null for the kinds that have none.
 * The process-wide counter goes up before the choice, so a call that ends in null is counted too.
 */
#include "sql/exec/statement/compile_plan.hpp"

#include <atomic>

#include "sql/exec/compiled_select/select_plan.hpp"
#include "sql/exec/insert/compiled_insert.hpp"
#include "sql/exec/mutate/compiled_write.hpp"

namespace viduvurar::exec {

namespace {
// Relaxed order is enough because the counter guards no other data; the atomic add keeps
// concurrent calls from losing counts.
std::atomic<std::uint64_t> plan_builds{0};
}  // namespace

std::uint64_t statement_plan_builds() noexcept { return plan_builds.load(std::memory_order_relaxed); }

std::shared_ptr<const CompiledPlan> compile_statement_plan(const catalog::Catalog& catalog,
                                                           const sql::Statement& statement) {
  plan_builds.fetch_add(1, std::memory_order_relaxed);
  if (const auto* ins = statement.as<sql::InsertStmt>()) return insert::compile_insert_plan(catalog, *ins);
  if (const auto* q = statement.as<sql::SelectQuery>()) return compile_select_plan(catalog, *q, true);
  if (const auto* upd = statement.as<sql::UpdateStmt>()) return compile_update_plan(catalog, *upd);
  if (const auto* del = statement.as<sql::DeleteStmt>()) return compile_delete_plan(catalog, *del);
  return nullptr;
}

}  // namespace viduvurar::exec
