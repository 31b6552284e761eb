// Views as FROM sources. A view is stored as its SQL text and parsed again
// each time a query reads it.
//
// `inline_simple_view` merges a plain filtering view (SELECT * FROM t WHERE
// p, without column list, WITH, joins, grouping, DISTINCT, ORDER BY, LIMIT,
// OFFSET or subquery, over a stored table that no named result of the
// statement shadows) into the outer block when that block has no joins:
// the merged block reads t under the outer alias (else the view's name)
// with WHERE p AND q, so the table's access paths apply. A view that lists
// distinct plain columns of t (each named as itself) instead of `*` is
// merged the same way when the outer block reads only those columns and
// has no nested query; its `*` becomes the view's list. Any other view is
// executed.
//
// `execute_view` runs the view's query (its own WITH clause included, with
// the outer block's safe conjuncts pushed in: push_outer_conjuncts) to
// completion in the statement's read context, never seeing the outer
// statement's named results, then names the columns by the view's column
// aliases (alias i for column i while both exist; surplus aliases ignored)
// and takes the collations derived for the query (all BINARY when they
// cannot be derived).
//
// Nesting: a per-thread count of view executions in progress; the 32nd
// nested execution runs, the 33rd fails with "circular or too deeply nested
// view reference: '{}'" (so a view that reads itself fails). `ViewNesting`
// is the scope guard every view execution holds: entering counts one,
// leaving (however the execution ends) uncounts it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/exec/projection.hpp"
#include "sql/exec/named_results.hpp"
#include "sql/exec/select/with_query.hpp"
#include "sql/schema/output_columns.hpp"
#include "sql/tree/query.hpp"

namespace viduvurar::exec {

inline constexpr std::uint32_t kMaxViewNesting = 32;

class ViewNesting {
 public:
  // Counts one more view execution on this thread, or fails past the limit
  // (the count then stays as it was).
  static Result<ViewNesting, sql::SqlError> enter(std::string_view view_name);
  ViewNesting(ViewNesting&& other) noexcept : active_(other.active_) { other.active_ = false; }
  ViewNesting& operator=(ViewNesting&&) = delete;
  ViewNesting(const ViewNesting&) = delete;
  ~ViewNesting();

  // View executions in progress on this thread.
  static std::uint32_t depth() noexcept;

 private:
  ViewNesting() = default;
  bool active_ = true;
};

// The merged block, none when the view does not qualify, or the parse error
// of the view's stored text.
Result<std::optional<sql::SelectStmt>, sql::SqlError> inline_simple_view(const sql::SelectStmt& outer,
                                                                         const catalog::Catalog& catalog,
                                                                         const catalog::ViewDefinition& view,
                                                                         const SharedNameMap& named,
                                                                         std::span<const sql::Value> params);

// The view's stored query; "view body is not a SELECT" for another statement.
Result<sql::SelectQuery, sql::SqlError> parse_view_query(const catalog::ViewDefinition& view);

// The view's result from the rows its query returned: aliased names and the
// derived collations.
IntermediateResult view_result_of(const catalog::ViewDefinition& view, const sql::SelectQuery& query,
                                  Projection rows, const sql::SchemaLookup& schema);

// Runs the view in the read context of `context` under a ViewNesting guard;
// with `outer`, the block that reads the view as its only FROM source, after
// push_outer_conjuncts under the run's `params`.
Result<IntermediateResult, sql::SqlError> execute_view(SelectRunner& context, const catalog::ViewDefinition& view,
                                                       std::span<const sql::Value> params,
                                                       const sql::SelectStmt* outer = nullptr);

// Copies into the WHERE of `inner` (the query of a view or derived table
// that `outer` reads as its only FROM source, named `qualifier` there) the
// conjuncts of the outer WHERE that read only columns the inner block
// outputs and cannot fail on any row (where_cannot_fail), when the inner
// block only filters one stored table (as a mergeable view does) that no
// entry of `named` hides. The outer WHERE still tests every row; the copies
// drop only rows it drops, and let the inner scan take the table's key and
// index paths, so the rows a filter visits, and the errors it can meet, are
// those of the same filter over the table itself.
void push_outer_conjuncts(sql::SelectQuery& inner, const sql::SelectStmt& outer, std::string_view qualifier,
                          const sql::SchemaLookup& schema, const SharedNameMap& named,
                          std::span<const sql::Value> params);

}  // namespace viduvurar::exec
