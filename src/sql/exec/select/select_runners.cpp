/*
 * Runs SELECT blocks for callers that hold a view or already materialised rows. The read entry
 * points build a ViewSelectRunner on the stack and hand it to the query executors, which call back
 * into execute_select for a block. Blocks over a named result skip that dispatch: they go either
 * to the per-row correlated filter or, once their subqueries are rewritten, to the pipeline.
 */
#include "sql/exec/select/select_runners.hpp"

#include "sql/exec/select/correlated_filter.hpp"

#include "sql/exec/select/dispatch.hpp"
#include "sql/exec/select/correlated_stages.hpp"
#include "sql/exec/select/pipeline.hpp"
#include "sql/exec/select/query_step.hpp"
#include "sql/exec/select/subquery_rewrite.hpp"

namespace viduvurar::exec {

Result<Projection, sql::SqlError> ViewSelectRunner::execute_select(const sql::SelectStmt& block,
                                                                   const SharedNameMap& named) {
  // The namespace qualifier is needed: inside the member, the bare name would find this method
  // itself.
  return exec::execute_select(view_, catalog_, block, named);
}

Result<BodyResult, sql::SqlError> run_read_query(RunView view, const catalog::Catalog& catalog,
                                                 const sql::SelectQuery& query, const SharedNameMap& named) {
  ViewSelectRunner runner(view, catalog);
  return run_query(runner, query, named);
}

Result<BodyResult, sql::SqlError> run_read_body(RunView view, const catalog::Catalog& catalog,
                                                const sql::SelectBody& body, const SharedNameMap& named) {
  ViewSelectRunner runner(view, catalog);
  return execute_query_body(runner, body, named);
}

Result<QueryResult, sql::SqlError> select_from_named_result(const sql::SelectStmt& block,
                                                            const IntermediateResult& source,
                                                            SubqueryRunner& runner, const CancelToken* cancel) {
  // The source is const and may be read again, so this overload clones its rows and gives the
  // clone to the overload that consumes them.
  return select_from_named_result(block, source, VIDU_TRY(clone_rows(source.rows, cancel)), runner, cancel);
}

Result<QueryResult, sql::SqlError> select_from_named_result(const sql::SelectStmt& block,
                                                            const IntermediateResult& source, std::vector<Row> rows,
                                                            SubqueryRunner& runner, const CancelToken* cancel) {
  const sql::TableSchema layout = VIDU_TRY(schema_of_result("", source));
  // Subqueries that read the current row run per row.
  if (query_has_subquery(block)) {
    // Describes the source as the outer row a subquery could refer to. The alias, when given,
    // replaces the source name as qualifier, so FROM t AS X is known here only as x.
    OuterLayout outer;
    outer.columns = layout.columns;
    outer.qualifiers.push_back(eval::to_ascii_lowercase(block.from_alias ? *block.from_alias : block.from));
    outer.catalog = runner.catalog();
    outer.named = runner.named_results();
    // Either test is enough, and the second runs only when the first finds nothing. This must be
    // decided before the rewrite below, which evaluates a subquery once and so cannot serve one
    // whose answer changes with the row.
    if (block_reads_outer_qualifier(block) || VIDU_TRY(block_reads_outer(block, outer)))
      return apply_correlated_filter(block, std::move(rows), layout.columns, runner, cancel);
  }
  // Owns the rewritten block. The pipeline input points at it or at the caller's block, so it has
  // to stay in scope until the pipeline returns.
  std::optional<sql::SelectStmt> rewritten;
  if (query_has_subquery(block)) rewritten = VIDU_TRY(rewrite_select_subqueries(block, runner));
  const sql::SelectStmt& s = rewritten ? *rewritten : block;
  PipelineInput in;
  in.columns = layout.columns;
  in.stmt = &s;
  in.width = layout.columns.size();
  in.cancel = cancel;
  in.subqueries = &runner;
  in.params = runner.parameters();
  return run_select_pipeline(std::move(rows), in);
}

}  // namespace viduvurar::exec
