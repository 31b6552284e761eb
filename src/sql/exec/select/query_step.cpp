#include "sql/exec/select/query_step.hpp"

#include "sql/eval/column_scope.hpp"
#include "sql/exec/join/hash_join.hpp"
#include "sql/exec/select/expression_rewrite.hpp"
#include "sql/exec/select/pending_stages.hpp"
#include "sql/exec/select/pipeline.hpp"
#include "sql/exec/select/row_set.hpp"
#include "sql/exec/select/source_names.hpp"
#include "sql/exec/select/subquery_rewrite.hpp"
#include "sql/schema/output_columns.hpp"
#include "sql/translate/classify.hpp"
#include "sql/tree/walk.hpp"

namespace viduvurar::exec {

namespace {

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

bool has_subquery_under_case(const sql::Expr& e) {
  bool found = false;
  sql::walk_expr(e, [&](const sql::Expr& x) {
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
  for (std::size_t i = 0; i < sources.tables.size(); ++i)
    described.push_back({sources.qualifiers[i], sources.names[i], &sources.tables[i].columns});
  const std::vector<SourceNames> names = build_qualifier_names(described);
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
  std::vector<Row> left = std::move(sources.rows[0]);
  for (std::size_t i = 0; i < copy.joins.size() && i + 1 < sources.tables.size(); ++i) {
    const std::vector<sql::ColumnDef> combined = combined_layout(sources, i + 2);
    std::size_t left_width = 0;
    if (!left.empty())
      left_width = left[0].size();
    else
      for (std::size_t k = 0; k <= i; ++k) left_width += sources.tables[k].columns.size();
    const std::size_t right_width = sources.tables[i + 1].columns.size();
    const JoinKeys keys = extract_join_keys(copy.joins[i], combined, left_width);
    JoinSpec spec;
    spec.kind = copy.joins[i].join_type;
    spec.on = copy.joins[i].on_clause ? copy.joins[i].on_clause->get() : nullptr;
    spec.layout = &combined;
    spec.left_width = left_width;
    spec.right_width = right_width;
    spec.keys = &keys;
    spec.token = cancel;
    left = VIDU_TRY(execute_join(std::move(left), sources.rows[i + 1], spec));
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
