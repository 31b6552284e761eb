/*
 * Executes a SELECT block over sources held in memory. materialize_join_sources loads the FROM
 * item and each JOIN item into parallel lists, where one index means the same source throughout.
 * execute_query_step takes those lists over, evaluates subqueries in JOIN conditions, joins the
 * rows and then finishes the block in one of three ways: from the streamed join, through the
 * correlated filter, or through the select pipeline. Which way applies depends on whether the
 * block still holds subqueries once its JOIN conditions are rewritten.
 */
#include "sql/exec/select/query_step.hpp"

#include <string>
#include <unordered_set>

#include "sql/eval/column_scope.hpp"
#include "sql/exec/join/join_chain.hpp"
#include "sql/exec/select/expression_rewrite.hpp"
#include "sql/exec/select/correlated_stages.hpp"
#include "sql/exec/select/pipeline.hpp"
#include "sql/exec/select/streamed_join_rows.hpp"
#include "sql/exec/row_set.hpp"
#include "sql/exec/source_names.hpp"
#include "sql/exec/select/subquery_rewrite.hpp"
#include "sql/schema/output_columns.hpp"
#include "sql/translate/classify.hpp"
#include "sql/tree/walk.hpp"

namespace viduvurar::exec {

namespace {

// Holds references into the block, so it is valid only while the block lives.
struct ItemRef {
  const std::string& name;
  const std::optional<std::string>& alias;
};

}  // namespace

Result<sql::TableSchema, sql::SqlError> schema_of_result(std::string_view name, const IntermediateResult& r) {
  sql::CteColumns cols;
  cols.names = r.columns;
  // Collations are stored as small integers in the column description, hence the cast.
  for (sql::Collation c : r.collations) cols.collations.push_back(static_cast<std::uint8_t>(c));
  return sql::schema_from_columns(name, cols);
}

Result<JoinSources, sql::SqlError> materialize_join_sources(const sql::SelectStmt& block, const SharedNameMap& named,
                                                            const SourceLoader& loader, const CancelToken* cancel) {
  std::vector<ItemRef> items{{block.from, block.from_alias}};
  for (const sql::JoinClause& j : block.joins) items.push_back({j.table.name, j.table.alias});
  JoinSources out;
  for (const ItemRef& item : items) {
    const std::string lowered = eval::to_ascii_lowercase(item.name);
    LoadedSource loaded;
    // Named results are looked up first, so they hide a table of the same name. The rows are
    // cloned because the result is shared and the join later moves rows out of its sources; a
    // result joined to itself gets one copy per mention.
    if (SharedResult r = lookup_by_name(named, lowered)) {
      loaded.table = VIDU_TRY(schema_of_result(lowered, *r));
      loaded.rows = VIDU_TRY(clone_rows(r->rows, cancel));
    } else {
      loaded = VIDU_TRY(loader(lowered));
    }
    out.qualifiers.push_back(item.alias ? *item.alias : item.name);
    out.names.push_back(item.name);
    out.tables.push_back(std::move(loaded.table));
    out.rows.push_back(std::move(loaded.rows));
  }
  return out;
}

bool has_subquery_under_case(const sql::Expr& e) {
  bool found = false;
  sql::walk_expr(e, [&](const sql::Expr& x) {
    // The test covers everything below the CASE or COALESCE: COALESCE(b.y, (SELECT 1)) counts,
    // while a bare a.x = (SELECT 1) does not.
    if ((x.is<sql::ex::Case>() || x.is<sql::ex::Coalesce>()) && sql::contains_subquery(x)) found = true;
  });
  return found;
}

Result<QueryResult, sql::SqlError> execute_query_step(const catalog::Catalog& catalog, const SharedNameMap& named,
                                                      const sql::SelectStmt& block, JoinSources sources,
                                                      const CancelToken* cancel, SubqueryRunner& runner) {
  VIDU_ASSERT(!sources.tables.empty() && sources.tables.size() == sources.rows.size(),
              "a query step has a FROM source and one row list per source");
  std::vector<SourceDescription> described;
  // The descriptions point into sources.tables, which must not be resized from here on.
  for (std::size_t i = 0; i < sources.tables.size(); ++i)
    described.push_back({sources.qualifiers[i], sources.names[i], &sources.tables[i].columns});
  const std::vector<SourceNames> names = build_qualifier_names(described);
  // The JOIN conditions are replaced below, so the work is done on a copy and the caller's block
  // stays as it was.
  sql::SelectStmt copy = block;
  // JOIN conditions with subqueries: evaluated once, up front, unless under
  // CASE or COALESCE (then per row pair); one that reads a joined row is refused.
  for (sql::JoinClause& j : copy.joins) {
    if (!j.on_clause || !sql::contains_subquery(**j.on_clause)) continue;
    if (VIDU_TRY(rewrite_outer_refs(catalog, named, **j.on_clause, names, cancel)))
      return Err{sql::SqlError::unsupported("a subquery in a JOIN condition that reads a joined row")};
    if (has_subquery_under_case(**j.on_clause)) continue;
    j.on_clause = sql::Box<sql::Expr>(VIDU_TRY(rewrite_expression(**j.on_clause, runner)));
  }
  // The chain driver joins the loaded rows (handed over in source order):
  // with a column plan the last join keeps only the columns the block reads,
  // and without subqueries it decides the WHERE clause on the rows it builds.
  std::vector<JoinSource> chain;
  for (std::size_t i = 0; i < sources.tables.size(); ++i)
    chain.push_back(JoinSource{eval::to_ascii_lowercase(sources.qualifiers[i]), &sources.tables[i]});
  // Computed after the loop above, so subqueries already replaced in JOIN conditions no longer
  // count.
  const bool correlated = query_has_subquery(copy);
  // Results may name two columns alike (names compare without case); a plan
  // would keep one of them and hide the ambiguity the pipeline reports over
  // the full layout.
  const OutputColumns full = concat_source_columns(chain);
  std::unordered_set<std::string> seen;
  bool repeated = false;
  // The insert stands first so that it runs for each column even after a repeat was found. A
  // result r with columns x and X gives r.x twice and sets the flag.
  for (const sql::ColumnDef& c : full) repeated = !seen.insert(eval::to_ascii_lowercase(c.name)).second || repeated;
  const std::optional<JoinColumnPlan> plan = correlated || repeated ? std::nullopt : prepare_join(copy, chain);
  std::size_t next = 0;
  // The column list and filter are ignored because the rows are already loaded. Each list is moved
  // out once, so the sources must be asked for in order, which the assertion checks.
  const SourceRowReader loaded = [&](const sql::TableSchema& table, const std::vector<std::uint16_t>*,
                                     const sql::Expr*) -> Result<std::vector<Row>, sql::SqlError> {
    VIDU_ASSERT(next < sources.rows.size() && &table == &sources.tables[next], "sources are read in order");
    return std::move(sources.rows[next++]);
  };
  // Capped so that the joins plus the FROM item never exceed the loaded sources: three sources
  // allow at most two joins. The subtraction cannot wrap because the list is asserted not to be
  // empty.
  const std::span<const sql::JoinClause> joins(copy.joins.data(),
                                               std::min(copy.joins.size(), sources.tables.size() - 1));
  const sql::Expr* where = correlated ? nullptr : where_decided_by_join(copy);
  // Streaming is allowed only when there is no WHERE clause or the join decides it; otherwise rows
  // would be consumed before being filtered.
  StreamedJoinRows streamed(copy, !correlated && (where || !copy.where_clause), runner.parameters());
  JoinedTableRows joined = VIDU_TRY(join_sources(joins, std::span<const JoinSource>(chain).first(joins.size() + 1),
                                                 plan ? &*plan : nullptr, loaded, cancel, runner.parameters(), {}, where,
                                                 nullptr,
                                                 &streamed));
  if (joined.streamed) {
    // A counted answer is already the final result; failing that, the streamed rows continue below
    // like ordinary joined rows.
    if (auto answer = streamed.counted_answer()) return std::move(*answer);
    joined.rows = streamed.rows();
  }
  // With subqueries left, the WHERE clause has not been decided yet, so the joined rows go to the
  // correlated filter instead of the pipeline.
  if (correlated) return apply_correlated_filter(copy, std::move(joined.rows), joined.columns, runner, cancel);
  PipelineInput in;
  in.columns = joined.columns;
  in.stmt = &copy;
  in.width = joined.columns.size();
  in.cancel = cancel;
  in.subqueries = &runner;
  in.params = runner.parameters();
  // Tells the pipeline whether the join has already decided the WHERE clause.
  in.where_applied = joined.where_applied;
  return run_select_pipeline(std::move(joined.rows), in);
}

}  // namespace viduvurar::exec
