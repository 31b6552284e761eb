/*
 * Carries a batch through two phases that share the connection's transaction slot. The first works
 * on the texts alone and yields distinct statements plus an index from each batch item to its
 * statement. The second begins a write transaction, loads the catalog under it, parks it in the
 * slot while the items run in order, then takes it out to check foreign keys and commit. Once the
 * slot is filled, a returned error goes through one lambda that ends the transaction state and
 * reinstalls the catalog snapshot kept from loading.
 */
#include "sql/connection/recovery_batch.hpp"

#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "sql/catalog/sql_commit.hpp"
#include "sql/exec/write/foreign_keys.hpp"
#include "sql/connection/dispatch.hpp"
#include "sql/connection/statement_class.hpp"
#include "sql/connection/statement_guard.hpp"
#include "sql/connection/temp_tables.hpp"
#include "sql/connection/transactions.hpp"
#include "sql/translate/parse_pipeline.hpp"

namespace viduvurar::connection {

namespace {

// Ends the batch's transaction state on the connection.
void end_batch(Connection& c, bool committed) {
  c.txn_slot.clear();
  end_txn_session(c, committed);
  drain_temp_drops(*c.database);
}

}  // namespace

Result<std::vector<ExecutionResult>, sql::SqlError> execute_recovery_statement(
    Connection& c, std::span<const BatchStatement> batch) {
  if (!c.txn_slot.idle()) return Err{sql::SqlError::transaction_already_active()};
  storage::Database& db = *c.database;
  drain_temp_drops(db);
  std::vector<ExecutionResult> results;
  // An empty batch succeeds with no results and begins no write transaction.
  if (batch.empty()) return results;

  // A text repeated in the batch (one statement per row, say) is parsed once;
  // each item still has its parameters counted.
  std::vector<sql::Statement> statements;
  // Maps a batch index to an index in `statements`: texts A, B, A give two statements and the
  // indexes 0, 1, 0.
  std::vector<std::size_t> statement_of;
  statement_of.reserve(batch.size());
  // The keys view the strings inside `batch`, so they stay valid for as long as the caller's span
  // does.
  std::unordered_map<std::string_view, std::size_t> parsed;
  for (const BatchStatement& b : batch) {
    auto [at, fresh] = parsed.try_emplace(b.sql, statements.size());
    if (fresh) {
      sql::Statement s = VIDU_TRY(sql::parse_single_statement(b.sql, false));
      const std::uint64_t expected = statement_param_count(s);
      if (expected != b.parameters.size())
        return Err{sql::SqlError::parameter_count_mismatch(expected, b.parameters.size())};
      // Tested only on first sight of a text, since a repeat reuses a statement that has already
      // passed.
      if (!s.is<sql::InsertStmt>() && !s.is<sql::UpdateStmt>() && !s.is<sql::DeleteStmt>())
        return Err{sql::SqlError::unsupported("uncancelled recovery execution accepts only INSERT, UPDATE, or DELETE")};
      statements.push_back(std::move(s));
    } else if (const std::uint64_t expected = statement_param_count(statements[at->second]);
               expected != b.parameters.size()) {
      return Err{sql::SqlError::parameter_count_mismatch(expected, b.parameters.size())};
    }
    statement_of.push_back(at->second);
  }

  auto begun = db.begin_write_boxed();
  if (!begun.ok()) return Err{sql::SqlError(std::move(begun).error())};
  auto txn = std::move(begun).value();
  txn->set_cancel(nullptr);
  auto loaded = catalog::load_catalog(c.catalog, db, *txn);
  if (!loaded.ok()) return Err{std::move(loaded).error()};
  std::optional<catalog::CatalogSnapshot> kept = std::move(*loaded);
  // The transaction is not in the slot yet and no session has been saved, so dropping it and
  // reinstalling the snapshot undoes everything; `fail` is not needed.
  if (c.catalog.volatile_expression_note) {
    txn.reset();
    if (kept) catalog::install_catalog(c.catalog, std::move(*kept));
    return Err{recovery_refusal(c.catalog)};
  }
  c.txn_slot.put_write(std::move(txn));
  save_session_for_txn(c);
  c.txn_clock = eval::system_time_micros();

  auto fail = [&](sql::SqlError e) -> Result<std::vector<ExecutionResult>, sql::SqlError> {
    end_batch(c, false);
    if (kept) catalog::install_catalog(c.catalog, std::move(*kept));
    return Err{std::move(e)};
  };
  // An exception bypasses `fail`, so the handler does its own cleanup and reinstalls the kept
  // catalog before rethrowing.
  try {
    for (std::size_t i = 0; i < batch.size(); ++i) {
      StatementExecution x = statement_execution(batch[i].parameters);
      auto r = execute_statement_in_context(c, statements[statement_of[i]], x);
      if (!r.ok()) return fail(std::move(r).error());
      results.push_back(std::move(r).value());
    }
  } catch (...) {
    abandon_txn_and_reload(c);
    if (kept) catalog::install_catalog(c.catalog, std::move(*kept));
    throw;
  }
  std::unique_ptr<storage::WriteTxn> write = c.txn_slot.take_write();
  if (!write) return fail(sql::SqlError::no_active_transaction());
  // Runs once, after the last statement and before the commit, so one violation discards the whole
  // batch. The transaction has left the slot by now and must be destroyed here, before `fail` ends
  // the session state.
  if (auto checked = exec::insert::check_pending_foreign_keys(*write, c.catalog); !checked.ok()) {
    write.reset();
    return fail(std::move(checked).error());
  }
  auto committed = catalog::commit_sql_txn(std::move(*write), c.catalog);
  write.reset();
  if (!committed.ok()) return fail(std::move(committed).error());
  end_batch(c, true);
  return results;
}

Result<ExecutionResult, sql::SqlError> recovery_execute_one(Connection& c, std::string_view sql,
                                                            std::span<const sql::Value> parameters) {
  ExclusiveUse use(c);
  // `one` owns copies of the text and values and outlives the call that views it through the span.
  const BatchStatement one{std::string(sql), std::vector<sql::Value>(parameters.begin(), parameters.end())};
  std::vector<ExecutionResult> out = VIDU_TRY(execute_recovery_statement(c, std::span(&one, 1)));
  if (out.size() != 1) throw ConnectionMisuse("one recovery statement returns one result");
  return std::move(out.front());
}

}  // namespace viduvurar::connection
