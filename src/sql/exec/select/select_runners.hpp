// The statement's transaction as the WITH, view and compound executors see
// it (SelectRunner): the SELECT dispatch of this folder on the transaction's
// read view (a read snapshot or the write transaction), the catalog for
// output collations, and the transaction's token.
//
// select_from_named_result runs a block over a materialised source (a WITH
// result, a view's rows, a system table's rows): its subqueries evaluated
// once through the runner, then the pipeline over the source's rows laid
// out by the result's column names and collations.
#pragma once

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/catalog/schema_lookup.hpp"
#include "sql/error.hpp"
#include "sql/exec/named_results.hpp"
#include "sql/exec/query_result.hpp"
#include "sql/exec/run_view.hpp"
#include "sql/exec/select/subquery_runner.hpp"
#include "sql/exec/select/with_query.hpp"
#include "storage/txn/read_view.hpp"

namespace viduvurar::exec {

class ViewSelectRunner final : public SelectRunner {
 public:
  ViewSelectRunner(RunView view, const catalog::Catalog& catalog)
      : view_(view), catalog_(catalog), schema_(catalog), token_(view.cancel()) {}
  Result<Projection, sql::SqlError> execute_select(const sql::SelectStmt& block, const SharedNameMap& named) override;
  const sql::SchemaLookup& schema() const override { return schema_; }
  const CancelToken* cancel() const override { return token_.get(); }
  std::span<const sql::Value> parameters() const noexcept override { return view_.params; }

 private:
  RunView view_;
  const catalog::Catalog& catalog_;
  catalog::CatalogSchemaLookup schema_;
  CancelTokenRef token_;
};

// A query that only reads, with its WITH clause, on the view (a
// data-modifying body is refused): its result, or none without result set.
Result<BodyResult, sql::SqlError> run_read_query(RunView view, const catalog::Catalog& catalog,
                                                 const sql::SelectQuery& query, const SharedNameMap& named = {});
// One body of such a query.
Result<BodyResult, sql::SqlError> run_read_body(RunView view, const catalog::Catalog& catalog,
                                                const sql::SelectBody& body, const SharedNameMap& named = {});

Result<QueryResult, sql::SqlError> select_from_named_result(const sql::SelectStmt& block,
                                                            const IntermediateResult& source,
                                                            SubqueryRunner& runner, const CancelToken* cancel);
// The same over `rows`, the source's rows handed over (laid out as `source`).
Result<QueryResult, sql::SqlError> select_from_named_result(const sql::SelectStmt& block,
                                                            const IntermediateResult& source, std::vector<Row> rows,
                                                            SubqueryRunner& runner, const CancelToken* cancel);

}  // namespace viduvurar::exec
