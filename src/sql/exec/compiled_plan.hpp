// Compiled statement plans: what a connection's statement cache keeps beside
// a cached statement so that later executions of the same SQL text skip name
// resolution, catalog lookups and shape analysis.
//
// A plan is built from one statement under one catalog generation and never
// changes; it is valid only while the connection's catalog generation is the
// one it was built under (the cache compares them). It is an accelerator of
// the general executors only: every execution gives the same rows, counts,
// errors and stored effects as the general path, and a case the plan does
// not take goes to the general executor before anything is written.
//
// compile_statement_plan (statement/compile_plan.hpp) builds them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/exec/query_result.hpp"
#include "sql/tree/statement.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::exec {

class CompiledPlan {
 public:
  enum class Kind : std::uint8_t { Select, Insert, Update, Delete };
  virtual ~CompiledPlan() = default;
  virtual Kind kind() const noexcept = 0;
  // Runs the statement in the open write transaction.
  virtual Result<BodyResult, sql::SqlError> execute(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                    const sql::Statement& statement,
                                                    std::span<const sql::Value> parameters) const = 0;
  // Whether the plan runs without a statement clock and session time zone.
  virtual bool skips_statement_context() const noexcept = 0;
  // Whether the current-time functions answer the statement clock.
  virtual bool fixes_current_time() const noexcept { return true; }
  // Offered the statement before any statement context (zone, clock) is
  // installed: a plan whose whole work reads nothing of
  // that context may finish it here and give its result. No result means it
  // declined before writing anything, and the caller installs the context
  // and calls execute. The parameters are read from the span only.
  virtual Result<std::optional<BodyResult>, sql::SqlError> execute_without_context(
      storage::WriteTxn& /*txn*/, catalog::Catalog& /*catalog*/, const sql::Statement& /*statement*/,
      std::span<const sql::Value> /*parameters*/) const {
    return std::optional<BodyResult>();
  }
};

// Whether any trigger is enabled or a stored column, table or index
// expression holds a parameter or a subquery.
bool catalog_blocks_compiled_plans(const catalog::Catalog& catalog);

// Whether an expression reads nothing of its context: no subquery, window
// function or quantified comparison, no time-zone dependent JSON path test,
// and only functions whose result depends on their arguments alone.
bool expr_is_context_free(const sql::Expr& e);

}  // namespace viduvurar::exec
