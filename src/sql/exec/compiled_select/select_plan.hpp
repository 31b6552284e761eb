// The compiled plan of a cached SELECT statement (CompiledPlan of kind
// Select): built once per statement text and catalog generation by
// compile_statement_plan, kept on the connection's statement-cache entry,
// shared by reference counting with the executions in progress.
//
// Parts, fixed when built (at most one of them):
//   - scan: a single block over one stored table through WHERE only, or
//     reading every row of it (cached_scan.hpp);
//   - join: a single block joining base tables (exec/join/cached_join.hpp),
//     whose right inputs are kept per commit generation;
//   - compound: two plain column lists of base tables (cached_compound.hpp),
//     whose operand rows are kept per commit generation.
// A statement with a WITH clause, a window function in its select list or
// any subquery gets no part; its runs take the general read path (behind
// the result cache when the query's result may be cached,
// plan_cacheability.hpp). Every SELECT gets a plan, so the first and every
// later execution of a text run through it; INSERT/UPDATE/DELETE bodies get
// no plan.
//
// Running (execute_read): on a read snapshot, a hit of the result cache
// (result_cache.hpp; cacheable queries only) answers with a copy; otherwise
// the part's executor runs, else the general read path, and a cacheable
// result is offered to the cache from the plan's second run on (a text run
// once keeps no copy). Inside the write transaction (execute)
// neither the caches nor the parts take part: the statement runs on the
// general path and sees the transaction's own changes.
//
// Every run gives the rows, column names, types and errors of the general
// path: the parts skip name resolution and re-reading unchanged inputs,
// never a step that could change an answer. Nothing in a plan is
// invalidated in place: its parts are valid for the catalog generation it
// was built under (a new generation compiles a new plan), and its caches are
// keyed by commit generation.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "sql/exec/compiled_plan.hpp"
#include "sql/exec/compiled_select/cached_compound.hpp"
#include "sql/exec/compiled_select/cached_scan.hpp"
#include "sql/exec/compiled_select/result_cache.hpp"
#include "sql/exec/plan_options.hpp"
#include "sql/exec/select/cached_join.hpp"

namespace viduvurar::exec {

class SelectPlan final : public CompiledPlan {
 public:
  Kind kind() const noexcept override { return Kind::Select; }
  Result<BodyResult, sql::SqlError> execute(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                            const sql::Statement& statement,
                                            std::span<const sql::Value> parameters) const override;
  bool skips_statement_context() const noexcept override { return result_cache_on; }

  // One run on a read snapshot. `parameters` are the statement's ($1, ...),
  // installed by the caller as the thread's parameters; `zone` is the
  // session time-zone name; `options` the run's options (a run planned with
  // other than the defaults, or bypassing the cache, neither reads nor fills
  // the result cache).
  Result<QueryResult, sql::SqlError> execute_read(storage::ReadTxn& snapshot, const catalog::Catalog& catalog,
                                                  const sql::Statement& statement,
                                                  std::span<const sql::Value> parameters, std::string_view zone,
                                                  PlanOptions options = {}) const;

  // The parts and the result-cache verdict. A plan built for a statement
  // text's first execution defers them (`parts_deferred`) to its second run,
  // which prepares them once with the catalog it runs under (the plan's own
  // generation): preparing them costs more than a text run once gains.
  mutable std::optional<ScanPlan> scan;
  mutable std::shared_ptr<const JoinPlan> join;
  mutable std::optional<CompoundPlan> compound;
  mutable bool result_cache_on = false;
  mutable bool parts_deferred = false;
  mutable SelectResultCache result_cache;
  mutable std::atomic<std::uint64_t> runs{0};
  mutable JoinInputCache join_inputs;
  mutable CompoundInputCache compound_inputs;
  mutable storage::LeafListCache trivial_pages;

  // Prepares the parts and the result-cache verdict.
  void prepare_parts(const catalog::Catalog& catalog, const sql::SelectQuery& query) const;
};

// The SELECT branch of compile_statement_plan (which defers the parts); none
// for a data-modifying body.
std::shared_ptr<const SelectPlan> compile_select_plan(const catalog::Catalog& catalog, const sql::SelectQuery& query,
                                                      bool defer_parts = false);

// The join part of a block, or none (a table function, subquery, view,
// system table or non-cacheable table among the sources, or a join whose
// columns cannot be planned).
std::optional<JoinPlan> compile_join_plan(const catalog::Catalog& catalog, const sql::SelectStmt& block);

}  // namespace viduvurar::exec
