// The nested-query runner that runs blocks in the statement's transaction
// (through its read view: a read snapshot or the write transaction), and the
// source helpers of the joined and view paths.
//
// ViewSubqueries runs every block with execute_select on the view and hands
// the result to derive_source_layout: the rows, with one column per result
// column named as the result names it and collated as the block's output
// column derives statically (BINARY when not derivable).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/exec/named_results.hpp"
#include "sql/exec/query_result.hpp"
#include "sql/exec/select/query_step.hpp"
#include "sql/exec/source_names.hpp"
#include "sql/exec/select/subquery_runner.hpp"
#include "sql/tree/tree.hpp"
#include "storage/txn/read_view.hpp"

namespace viduvurar::exec {

Result<SourceLayout, sql::SqlError> derive_source_layout(const catalog::Catalog& catalog, const SharedNameMap& named,
                                                         const sql::SelectStmt& block, QueryResult result);
// The layout of a result whose column collations are already known (one per
// column; a count that differs derives them again).
Result<SourceLayout, sql::SqlError> source_layout_with(const catalog::Catalog& catalog, const SharedNameMap& named,
                                                       const sql::SelectStmt& block, QueryResult result,
                                                       std::span<const sql::Collation> collations);

// The collations of a block's `columns` result columns, as a run of the
// block derives them (derive_source_layout), without running it.
std::vector<sql::Collation> block_result_collations(const catalog::Catalog& catalog, const SharedNameMap& named,
                                                    const sql::SelectStmt& block, std::size_t columns);

// Runs every block with execute_select on its view.
class ViewSubqueries final : public SubqueryRunner {
 public:
  ViewSubqueries(RunView view, const catalog::Catalog& catalog, const SharedNameMap& named)
      : view_(view), catalog_(catalog), named_(named) {}
  Result<std::optional<SourceLayout>, sql::SqlError> run_block(const sql::SelectStmt& block) override;
  Result<std::optional<SourceLayout>, sql::SqlError> run_block_collated(
      const sql::SelectStmt& block, std::span<const sql::Collation> collations) override;
  const catalog::Catalog* catalog() const noexcept override { return &catalog_; }
  const SharedNameMap* named_results() const noexcept override { return &named_; }
  std::optional<SubqueryTxn> transaction() const noexcept override { return view_; }
  std::span<const sql::Value> parameters() const noexcept override { return view_.params; }

 private:
  RunView view_;
  const catalog::Catalog& catalog_;
  const SharedNameMap& named_;
};

// The outer source of a correlated WHERE: its name, alias and columns.
struct OuterSource {
  std::string name;
  std::optional<std::string> alias;
  const std::vector<sql::ColumnDef>* columns = nullptr;
};

// Whether the expression's subqueries read a column of the outer source.
Result<bool, sql::SqlError> subquery_refers_outer_scope(const catalog::Catalog& catalog, const SharedNameMap& named,
                                                        const sql::Expr& e, const OuterSource& outer);

// A stored view's rows computed on the view (under the per-thread view
// nesting limit), shared as a named result.
Result<SharedResult, sql::SqlError> run_stored_view(RunView view, const catalog::Catalog& catalog,
                                                    const catalog::ViewDefinition& definition);

// Some JOIN names (lowercased) a named result.
bool joins_name_named_result(const std::vector<sql::JoinClause>& joins, const SharedNameMap& named);
// Some JOIN names (lowercased) a view, or a system table no table or view hides.
bool joins_name_view_or_system_table(const std::vector<sql::JoinClause>& joins, const catalog::Catalog& catalog);

}  // namespace viduvurar::exec
