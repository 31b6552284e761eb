#include "sql/exec/select/views.hpp"

#include "sql/catalog/lookup.hpp"
#include "sql/exec/select_without_from.hpp"
#include "sql/translate/parse_pipeline.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::exec {

namespace {

using sql::SqlError;

thread_local std::uint32_t t_view_depth = 0;

// The view's query block when inlining may read through it, else null.
const sql::SelectStmt* filtering_view_block(const catalog::ViewDefinition& view, const sql::SelectQuery& q) {
  if (!view.column_aliases.empty() || !q.ctes.empty() || q.recursive) return nullptr;
  const auto* s = q.body.as<sql::SelectStmt>();
  if (!s || !s->joins.empty() || !s->group_by.empty() || s->distinct || s->having || s->limit || s->offset ||
      !s->order_by.empty() || block_has_subquery(*s))
    return nullptr;
  if (s->columns.size() != 1 || s->columns[0].kind != sql::SelectItem::Kind::AllColumns) return nullptr;
  return s;
}

}  // namespace

Result<ViewNesting, SqlError> ViewNesting::enter(std::string_view view_name) {
  if (t_view_depth >= kMaxViewNesting) return Err{SqlError::circular_view_reference(std::string(view_name))};
  ++t_view_depth;
  return ViewNesting();
}

ViewNesting::~ViewNesting() {
  if (active_) --t_view_depth;
}

std::uint32_t ViewNesting::depth() noexcept { return t_view_depth; }

Result<std::optional<sql::SelectStmt>, SqlError> inline_simple_view(const sql::SelectStmt& outer,
                                                                    const catalog::Catalog& catalog,
                                                                    const catalog::ViewDefinition& view,
                                                                    const SharedNameMap& named) {
  const sql::Statement statement = VIDU_TRY(sql::parse_single_statement(view.sql, false));
  const auto* query = statement.as<sql::SelectQuery>();
  if (!query) return std::optional<sql::SelectStmt>{};
  const sql::SelectStmt* inner = filtering_view_block(view, *query);
  if (!inner || !outer.joins.empty()) return std::optional<sql::SelectStmt>{};
  const std::string table = sql::ascii_lower(inner->from);
  if (!catalog::find_table(catalog, table) || name_map_has_nocase(named, table))
    return std::optional<sql::SelectStmt>{};

  sql::SelectStmt merged;
  merged.columns = outer.columns;
  merged.from = inner->from;
  merged.from_alias = outer.from_alias ? *outer.from_alias : sql::ascii_lower(outer.from);
  merged.from_subquery = inner->from_subquery;
  merged.from_args = inner->from_args;
  merged.from_json_table = inner->from_json_table;
  merged.where_clause = and_conditions(inner->where_clause, outer.where_clause);
  merged.distinct = outer.distinct;
  merged.order_by = outer.order_by;
  merged.limit = outer.limit;
  merged.offset = outer.offset;
  merged.group_by = outer.group_by;
  merged.having = outer.having;
  return std::optional<sql::SelectStmt>(std::move(merged));
}

Result<sql::SelectQuery, SqlError> parse_view_query(const catalog::ViewDefinition& view) {
  sql::Statement statement = VIDU_TRY(sql::parse_single_statement(view.sql, false));
  auto* query = std::get_if<sql::SelectQuery>(&statement.node);
  if (!query) return Err{SqlError::invalid_value("view body is not a SELECT")};
  return std::move(*query);
}

IntermediateResult view_result_of(const catalog::ViewDefinition& view, const sql::SelectQuery& query,
                                  Projection rows, const sql::SchemaLookup& schema) {
  IntermediateResult out;
  out.columns = std::move(rows.names);
  for (std::size_t i = 0; i < out.columns.size() && i < view.column_aliases.size(); ++i)
    out.columns[i] = view.column_aliases[i];
  const std::vector<std::uint8_t> bytes = sql::query_output_collations(schema, {}, query, out.columns.size());
  out.collations.reserve(bytes.size());
  for (std::uint8_t b : bytes) out.collations.push_back(static_cast<sql::Collation>(b));
  out.rows = std::move(rows.rows);
  return out;
}

Result<IntermediateResult, SqlError> execute_view(SelectRunner& context, const catalog::ViewDefinition& view) {
  const ViewNesting nesting = VIDU_TRY(ViewNesting::enter(view.name));
  const sql::SelectQuery query = VIDU_TRY(parse_view_query(view));
  Projection rows = VIDU_TRY(execute_with(context, query, SharedNameMap{}));
  return view_result_of(view, query, std::move(rows), context.schema());
}

}  // namespace viduvurar::exec
