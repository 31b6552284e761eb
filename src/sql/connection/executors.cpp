#include "sql/connection/executors.hpp"

#include <optional>
#include <string>

#include "sql/catalog/create_table.hpp"
#include "sql/catalog/pending_inverted.hpp"
#include "sql/connection/statement_class.hpp"
#include "sql/exec/compiled_select/select_plan.hpp"
#include "sql/exec/ddl/ddl_dispatch.hpp"
#include "sql/exec/triggers/triggers.hpp"
#include "sql/exec/explain/explain_statement.hpp"
#include "sql/exec/analyze_log.hpp"
#include "sql/exec/mutate/delete.hpp"
#include "sql/exec/mutate/update.hpp"
#include "sql/exec/insert/execute_insert.hpp"
#include "sql/exec/select/select_runners.hpp"
#include "sql/exec/statement/compile_plan.hpp"
#include "sql/exec/statement/write_queries.hpp"
#include "sql/exec/shared_routines.hpp"
#include "storage/db/database.hpp"
#include "storage/txn/read_budget.hpp"

namespace viduvurar::connection {

namespace {
sql::SqlError not_yet(const sql::Statement& s) {
  return sql::SqlError::unsupported(std::string(statement_kind_name(s)) + " execution");
}

ExecutionResult query_result(exec::QueryResult q) {
  return ExecutionResult::query(QueryResult{std::move(q.names), std::move(q.rows)});
}

ExecutionResult write_result(exec::WriteOutcome out) {
  if (out.returning) return query_result(std::move(*out.returning));
  return ExecutionResult::rows_affected(out.count);
}

// The statement's compiled plan when it is the cached statement this
// execution runs (compiled first when none was compiled for the current
// catalog generation), else null.
const exec::CompiledPlan* active_plan_for(Connection& c, StatementExecution& x,
                                          const sql::Statement& statement) {
  ActivePlan& active = x.plan;
  if (active.statement != &statement) return nullptr;
  if (!active.compiled || active.generation != c.catalog.generation) {
    active.plan = exec::compile_statement_plan(c.catalog, statement);
    active.generation = c.catalog.generation;
    active.compiled_now = true;
    active.compiled = true;
  }
  return active.plan.get();
}

// The statement's compiled plan when the statement cache brought one (or it
// is compiled now); nothing when the statement runs on the general path.
Result<std::optional<ExecutionResult>, sql::SqlError> run_compiled(storage::WriteTxn& txn, Connection& c,
                                                                   const sql::Statement& statement,
                                                                   StatementExecution& x) {
  const exec::CompiledPlan* plan = active_plan_for(c, x, statement);
  if (!plan) return std::optional<ExecutionResult>();
  exec::BodyResult r = VIDU_TRY(plan->execute(txn, c.catalog, statement, x.parameters));
  if (r.result) return std::optional<ExecutionResult>(query_result(std::move(*r.result)));
  return std::optional<ExecutionResult>(ExecutionResult::rows_affected(r.affected));
}

// A cached SELECT on a read snapshot: through its compiled plan when it has
// one, with the run's parameters.
Result<ExecutionResult, sql::SqlError> run_select(storage::ReadTxn& snapshot, Connection& c, const sql::Statement& s,
                                                  const sql::SelectQuery& q, StatementExecution& x) {
  const exec::CompiledPlan* plan = active_plan_for(c, x, s);
  if (plan != nullptr && plan->kind() == exec::CompiledPlan::Kind::Select) {
    const auto& select = static_cast<const exec::SelectPlan&>(*plan);
    return query_result(
        VIDU_TRY(select.execute_read(snapshot, c.catalog, s, x.parameters, c.session.time_zone_name,
                                     x.plan_options)));
  }
  const exec::SharedNameMap named;
  exec::ViewSelectRunner runner(exec::RunView(snapshot, x.parameters, x.plan_options), c.catalog);
  return query_result(VIDU_TRY(exec::execute_with(runner, q, named)));
}

Result<ExecutionResult, sql::SqlError> run_insert(storage::WriteTxn& txn, Connection& c, const sql::Statement& statement,
                                                  const sql::InsertStmt& s, StatementExecution& x) {
  if (auto done = VIDU_TRY(run_compiled(txn, c, statement, x))) return std::move(*done);
  exec::insert::InsertOutcome out = VIDU_TRY(exec::insert::execute_insert(txn, c.catalog, s, x.parameters));
  if (!out.returning) return ExecutionResult::rows_affected(out.rows);
  return ExecutionResult::query(QueryResult{std::move(out.returning->names), std::move(out.returning->rows)});
}

std::uint64_t emitted_count(const ExecutionResult& r) {
  if (const auto* a = r.affected()) return a->count;
  if (const auto* q = r.rows()) return q->rows.size();
  return 0;
}

// EXPLAIN [ANALYZE]: the plan text first, then (ANALYZE) the statement run
// by `run` and measured.
template <class Run>
Result<ExecutionResult, sql::SqlError> run_explain(storage::ReadView view, Connection& c,
                                                   const sql::stmt::Explain& e, const StatementExecution& x,
                                                   Run&& run) {
  exec::ExplainContext ctx{c.catalog, view, x.parameters, x.plan_options};
  exec::QueryResult plan = VIDU_TRY(exec::explain_statement(ctx, *e.inner));
  if (e.analyze) {
    // Every scan the statement's transactions run on this thread adds the
    // entries it visited to the scoped counter.
    const storage::ReadCounterScope counted = storage::push_read_counter(c.database->txn_manager().manager_id());
    // The nodes whose taking depends on the rows (the index-probe joins, the
    // stages that print as the route they feed) note what each run did.
    exec::AnalyzeLog nodes;
    const exec::AnalyzeLogScope log_scope(nodes);
    const exec::AnalyzeScope scope = exec::analyze_begin();
    const ExecutionResult done = VIDU_TRY(run(*e.inner));
    exec::AnalyzeStats stats = exec::analyze_end(scope, emitted_count(done));
    if (const std::uint64_t scanned = counted.counter()->load(std::memory_order_relaxed)) stats.scanned = scanned;
    exec::append_analyze_stats(plan, stats);
    exec::append_analyze_lines(plan, nodes.lines());
  }
  return query_result(std::move(plan));
}

// Runs the statements of trigger bodies through this same dispatch, on the
// connection whose statement fired them, each in a context nested in the
// firing statement's (no parameters, no plan; the token and budget of the
// write transaction it hands in, which are the firing run's).
class ConnectionTriggerRunner final : public exec::TriggerBodyRunner {
 public:
  explicit ConnectionTriggerRunner(Connection& c) : c_(c) {}
  Result<void, sql::SqlError> run_body_statement(storage::WriteTxn& txn, catalog::Catalog& /*catalog*/,
                                                 const sql::Statement& s) override {
    StatementExecution body = nested_execution(txn);
    VIDU_TRY(run_write_executor(txn, c_, s, body));
    return {};
  }
  std::uint64_t owner() const noexcept override { return c_.connection_id; }

 private:
  Connection& c_;
};
}  // namespace

Result<ExecutionResult, sql::SqlError> run_write_executor(storage::WriteTxn& txn, Connection& c,
                                                          const sql::Statement& s, StatementExecution& x) {
  // Inverted-index entries queued by INSERTs are written before any other
  // statement reads, removes or drops what they belong to.
  if (!s.is<sql::InsertStmt>()) VIDU_TRY(catalog::flush_inverted_entries(txn));
  if (const auto* ct = s.as<sql::CreateTableStmt>()) {
    for (std::size_t i = 0; i < ct->columns.size(); ++i)
      VIDU_TRY(exec::check_constant_default(catalog::column_from_spec(ct->columns[i], i), ct->strict));
    VIDU_TRY(catalog::execute_create_table(txn, c.catalog, *ct));
    return ExecutionResult::empty();
  }
  ConnectionTriggerRunner runner(c);
  exec::TriggerBodyRunnerScope trigger_runner(&runner);
  if (auto done = exec::run_ddl_statement(txn, c.catalog, s, x.parameters)) {
    VIDU_TRY(std::move(*done));
    return ExecutionResult::empty();
  }
  if (const auto* ins = s.as<sql::InsertStmt>()) return run_insert(txn, c, s, *ins, x);
  if (const auto* tr = s.as<sql::TruncateStmt>())
    return ExecutionResult::rows_affected(VIDU_TRY(exec::execute_truncate(txn, c.catalog, tr->tables)));
  if (const auto* q = s.as<sql::SelectQuery>()) {
    exec::BodyResult r = VIDU_TRY(exec::run_with_ctes_fresh(txn, c.catalog, *q, x.parameters));
    if (r.result) return query_result(std::move(*r.result));
    return ExecutionResult::rows_affected(r.affected);
  }
  if (const auto* e = s.as<sql::stmt::Explain>()) {
    return run_explain(txn, c, *e, x, [&](const sql::Statement& inner) {
      return run_write_executor(txn, c, inner, x);
    });
  }
  if (const auto* u = s.as<sql::UpdateStmt>()) {
    if (auto done = VIDU_TRY(run_compiled(txn, c, s, x))) return std::move(*done);
    return write_result(VIDU_TRY(exec::execute_update(txn, c.catalog, *u, x.parameters)));
  }
  if (const auto* d = s.as<sql::DeleteStmt>()) {
    if (auto done = VIDU_TRY(run_compiled(txn, c, s, x))) return std::move(*done);
    return write_result(VIDU_TRY(exec::execute_delete(txn, c.catalog, *d, x.parameters)));
  }
  return Err{not_yet(s)};
}

Result<std::optional<ExecutionResult>, sql::SqlError> run_without_statement_context(Connection& c,
                                                                                    const sql::Statement& s,
                                                                                    StatementExecution& x) {
  storage::WriteTxn* txn = c.txn_slot.write();
  if (txn == nullptr || !(s.is<sql::InsertStmt>() || s.is<sql::UpdateStmt>() || s.is<sql::DeleteStmt>()))
    return std::optional<ExecutionResult>();
  const exec::CompiledPlan* plan = active_plan_for(c, x, s);
  if (plan == nullptr || !plan->skips_statement_context()) return std::optional<ExecutionResult>();
  if (!s.is<sql::InsertStmt>()) VIDU_TRY(catalog::flush_inverted_entries(*txn));
  std::optional<exec::BodyResult> r =
      VIDU_TRY(plan->execute_without_context(*txn, c.catalog, s, x.parameters));
  if (!r) return std::optional<ExecutionResult>();
  if (r->result) return std::optional<ExecutionResult>(query_result(std::move(*r->result)));
  return std::optional<ExecutionResult>(ExecutionResult::rows_affected(r->affected));
}

Result<ExecutionResult, sql::SqlError> run_read_executor(storage::ReadTxn& snapshot, Connection& c,
                                                         const sql::Statement& s, StatementExecution& x) {
  if (const auto* q = s.as<sql::SelectQuery>()) return run_select(snapshot, c, s, *q, x);
  if (const auto* e = s.as<sql::stmt::Explain>()) {
    return run_explain(snapshot, c, *e, x, [&](const sql::Statement& inner) {
      return run_read_executor(snapshot, c, inner, x);
    });
  }
  return Err{not_yet(s)};
}

}  // namespace viduvurar::connection
