#include "sql/exec/select/query_step.hpp"

#include "sql/eval/column_scope.hpp"
#include "sql/exec/select/expression_rewrite.hpp"
#include "sql/exec/select/pending_stages.hpp"
#include "sql/exec/select/pipeline.hpp"
#include "sql/exec/select/source_names.hpp"
#include "sql/exec/select/subquery_rewrite.hpp"
#include "sql/schema/output_columns.hpp"
#include "sql/translate/classify.hpp"

namespace viduvurar::exec {

namespace {

Result<void, sql::SqlError> poll(const CancelToken* c) {
  if (c && c->is_cancelled()) return Err{sql::SqlError::interrupted()};
  return {};
}

struct ItemRef {
  const std::string& name;
  const std::optional<std::string>& alias;
};

// The combined "qualifier.column" layout of the first n sources.
std::vector<sql::ColumnDef> combined_layout(const JoinSources& s, std::size_t n) {
  std::vector<sql::ColumnDef> out;
  for (std::size_t i = 0; i < n; ++i) sql::append_qualified_columns(out, eval::to_ascii_lowercase(s.qualifiers[i]), s.tables[i]);
  return out;
}

}  // namespace

Result<std::vector<Row>, sql::SqlError> clone_rows(const std::vector<Row>& rows, const CancelToken* cancel) {
  std::vector<Row> out;
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i % 256 == 0) VIDU_TRY(poll(cancel));
    out.push_back(rows[i]);
  }
  VIDU_TRY(poll(cancel));
  return out;
}

Result<sql::TableSchema, sql::SqlError> schema_of_result(std::string_view name, const IntermediateResult& r) {
  sql::CteColumns cols;
  cols.names = r.columns;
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

Result<QueryResult, sql::SqlError> execute_query_step(const sql::SelectStmt& block, JoinSources sources,
                                                      const CancelToken* cancel, SubqueryRunner& runner) {
  VIDU_ASSERT(!sources.tables.empty() && sources.tables.size() == sources.rows.size(),
              "a query step has a FROM source and one row list per source");
  sql::SelectStmt copy = block;
  // JOIN conditions with subqueries: evaluated once, up front.
  for (sql::JoinClause& j : copy.joins)
    if (j.on_clause && sql::contains_subquery(**j.on_clause))
      j.on_clause = sql::Box<sql::Expr>(VIDU_TRY(rewrite_expression(**j.on_clause, runner)));
  std::vector<Row> left = std::move(sources.rows[0]);
  for (std::size_t i = 0; i < copy.joins.size() && i + 1 < sources.tables.size(); ++i) {
    const std::vector<sql::ColumnDef> combined = combined_layout(sources, i + 2);
    std::size_t left_width = 0;
    if (!left.empty())
      left_width = left[0].size();
    else
      for (std::size_t k = 0; k <= i; ++k) left_width += sources.tables[k].columns.size();
    const std::size_t right_width = sources.tables[i + 1].columns.size();
    left = VIDU_TRY(execute_join(std::move(left), sources.rows[i + 1], copy.joins[i], combined, left_width,
                                 right_width, cancel));
  }
  const std::vector<sql::ColumnDef> layout = combined_layout(sources, sources.tables.size());
  if (query_has_subquery(copy)) return apply_correlated_filter(copy, std::move(left), layout, runner, cancel);
  PipelineInput in;
  in.columns = layout;
  in.stmt = &copy;
  in.width = layout.size();
  in.cancel = cancel;
  in.subqueries = &runner;
  return run_select_pipeline(std::move(left), in);
}

}  // namespace viduvurar::exec
